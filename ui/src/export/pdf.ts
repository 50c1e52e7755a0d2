// PDF export: the renderer and the layout are loaded on the first export, side by side.
import type { TranscriptSegment } from "../core/types";
import type { ExportContext } from "./formats";
import { pdfFontFiles } from "./pdfFonts";

type Modules = [typeof import("@react-pdf/renderer"), typeof import("./TranscriptDocument")];
let modules: Promise<Modules> | null = null;

function load(): Promise<Modules> {
  if (!modules) {
    modules = Promise.all([import("@react-pdf/renderer"), import("./TranscriptDocument")]);
    modules.catch(() => {
      modules = null;
    });
  }
  return modules;
}

export async function buildPdfExport(
  segments: TranscriptSegment[],
  summary: string | null | undefined,
  context: ExportContext,
  labels: { transcript: string; summary: string },
): Promise<Uint8Array> {
  const [renderer, layout] = await load();
  const byFamily = new Map<string, { src: string; fontWeight: number }[]>();
  for (const f of pdfFontFiles()) {
    const list = byFamily.get(f.family) ?? [];
    list.push({ src: f.src, fontWeight: f.weight });
    byFamily.set(f.family, list);
  }
  for (const [family, fonts] of byFamily) renderer.Font.register({ family, fonts });
  // Words are never hyphenated: a transcript is read back and searched.
  renderer.Font.registerHyphenationCallback((word) => [word]);
  const element = layout.TranscriptDocument({ segments, summary: summary ?? "", options: context, labels });
  const blob = await renderer.pdf(element).toBlob();
  return new Uint8Array(await blob.arrayBuffer());
}
