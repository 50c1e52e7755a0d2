// The PDF layout of a transcript: A4 pages, title, optional headings, one block per segment,
// summary paragraphs and a page counter on every page. Loaded only when a PDF is exported.
import { Document, Page, StyleSheet, Text, View } from "@react-pdf/renderer";
import type { TranscriptSegment } from "../core/types";
import { PDF_FALLBACK_FAMILIES, PDF_FONT } from "./pdfFonts";
import { exportPalette, includesSummary, includesTranscript, segmentMetadataLine, type ExportContext } from "./formats";

const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

export function stripBidiControls(text: string): string {
  return text.replace(BIDI_CONTROLS, "");
}

export function pdfPalette(theme: unknown) {
  const p = exportPalette(theme);
  return { background: p.background, ink: p.foreground, muted: p.muted, accent: p.primary };
}

function makeStyles(options: ExportContext) {
  const palette = pdfPalette(options.theme);
  const side = options.direction === "rtl" ? "right" : "left";
  return StyleSheet.create({
    page: {
      paddingTop: 52,
      paddingBottom: 52,
      paddingLeft: 52,
      paddingRight: 52,
      backgroundColor: palette.background,
      fontFamily: [PDF_FONT, ...PDF_FALLBACK_FAMILIES] as unknown as string,
    },
    title: { fontSize: 20, fontWeight: 700, color: palette.accent, textAlign: "center", marginBottom: 10 },
    heading: {
      fontSize: 13,
      fontWeight: 700,
      color: palette.ink,
      textAlign: side,
      direction: options.direction,
      marginTop: 18,
      marginBottom: 2,
    },
    block: { marginTop: 12 },
    metadata: {
      fontSize: 9,
      fontWeight: 700,
      color: palette.muted,
      textAlign: side,
      direction: "ltr",
      marginBottom: 3,
    },
    body: { fontSize: 11, lineHeight: 1.45, color: palette.ink, textAlign: side, direction: options.direction },
    footer: {
      position: "absolute",
      bottom: 24,
      left: 52,
      right: 52,
      textAlign: "center",
      fontSize: 9,
      color: palette.muted,
      direction: "ltr",
    },
  });
}

export interface TranscriptDocumentProps {
  segments: TranscriptSegment[];
  summary: string;
  options: ExportContext;
  labels: { transcript: string; summary: string };
}

export function TranscriptDocument({ segments, summary, options, labels }: TranscriptDocumentProps) {
  const styles = makeStyles(options);
  const title = options.title.trim();
  const summaryParts =
    includesSummary(options) && summary.trim() !== ""
      ? summary
          .split(/(?:\r?\n){2,}/)
          .map((p) => p.trim())
          .filter(Boolean)
      : [];
  return (
    <Document title={title || "Transcript"}>
      <Page size="A4" style={styles.page}>
        {title ? <Text style={styles.title}>{stripBidiControls(title)}</Text> : null}
        {includesTranscript(options) && options.content === "both" ? (
          <Text style={styles.heading}>{stripBidiControls(labels.transcript)}</Text>
        ) : null}
        {includesTranscript(options)
          ? segments.map((seg, i) => {
              const text = (seg.text ?? "").trim();
              if (!text) return null;
              const meta = segmentMetadataLine(seg, options);
              return (
                <View key={i} style={styles.block} wrap>
                  {meta ? <Text style={styles.metadata}>{stripBidiControls(meta)}</Text> : null}
                  <Text style={styles.body}>{stripBidiControls(text)}</Text>
                </View>
              );
            })
          : null}
        {summaryParts.length > 0 && options.content === "both" ? (
          <Text style={styles.heading}>{stripBidiControls(labels.summary)}</Text>
        ) : null}
        {summaryParts.map((part, i) => (
          <View key={`s${i}`} style={styles.block} wrap>
            <Text style={styles.body}>{stripBidiControls(part)}</Text>
          </View>
        ))}
        <Text style={styles.footer} fixed render={({ pageNumber, totalPages }) => `${pageNumber} / ${totalPages}`} />
      </Page>
    </Document>
  );
}
