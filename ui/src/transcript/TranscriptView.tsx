// The transcript rows of one queue job: a virtualised list that follows the player, with search
// marks, in-place editing of sentences and speaker chips.
import { measureElement as measureRow, useVirtualizer } from "@tanstack/react-virtual";
import { JobFailureNote } from "./JobFailureNote";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
} from "react";
import { speakerDisplayName, type SpeakerNames } from "../export/formats";
import { t } from "../core/i18n/translate";
import type { QueueJob } from "../queue/queue";
import {
  activeSentenceId,
  matchRows,
  formatPlayerTime,
  searchIndex,
  type RowMatches,
  knownSpeakers,
  markMatches,
  nextSpeaker,
  writingDirection,
} from "./follow";
import {
  applySentenceEdit,
  groupLines,
  normaliseLineMode,
  rowSegments,
  type LineMode,
  type TranscriptRow,
  type TranscriptSentence,
} from "../core/regroup";
import type { TranscriptSegment } from "../core/types";
import { PageEvents } from "../core/pageEvents";
import { stepMark } from "../core/projects/marks";
import { Modal } from "../core/design/Modal";
import { Icon } from "../core/design/Icon";
import { IconPlayerPlayFilled } from "@tabler/icons-react";
import { Button, Group, NativeSelect, TextInput } from "@mantine/core";

export type Caret = "start" | "end" | { from: number; to: number };
export interface Editing {
  id: number;
  caret: Caret;
}

export interface ViewSettings {
  lines: string;
  textSize: "sm" | "md" | "lg";
  direction: "ltr" | "rtl";
  showTimestamps: boolean;
  showSpeakers: boolean;
}

export interface TranscriptViewProps {
  job: QueueJob;
  query: string;
  settings: ViewSettings;
  onSegments(segments: TranscriptSegment[]): void;
  onSpeakerName(speaker: number, name: string): void;
  // Replaces the rows while there is nothing to show (recording ready, steps).
  emptyState?: React.ReactNode;
  // The matching line the search box stepped to (an index into the matching lines), and where
  // the count of matching lines goes.
  currentMatch?: number | null;
  onMatchCount?(count: number): void;
}

const INDEX_DELAY_MS = 1000;
const LINE_MODES: LineMode[] = ["original", "sentences", "paragraphs"];
const LINE_HEIGHT = { sm: 1.7, md: 1.75, lg: 1.8 };
const FONT_SIZE = { sm: "0.875rem", md: "1rem", lg: "1.125rem" };

// Row times read as the player's position does: one format in the window.
const rowTime = (hundredths: number) => formatPlayerTime(hundredths / 100);

const seek = (hundredths: number) =>
  window.dispatchEvent(new CustomEvent(PageEvents.playerSeek, { detail: { seconds: hundredths / 100 } }));

function isTextTarget(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  const tag = el.tagName;
  return (
    tag === "INPUT" ||
    tag === "TEXTAREA" ||
    tag === "SELECT" ||
    el.isContentEditable ||
    el.getAttribute("role") === "listbox" ||
    !!el.closest("[role=listbox]")
  );
}

export function LineEditor({
  initial,
  caret,
  textSize,
  onCommit,
  onCancel,
}: {
  initial: string;
  caret: Caret;
  textSize: ViewSettings["textSize"];
  onCommit(text: string, move: "next" | "previous" | null): void;
  onCancel(): void;
}) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const done = useRef(false);
  const [value, setValue] = useState(initial);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    const [a, b] =
      caret === "start" ? [0, 0] : caret === "end" ? [initial.length, initial.length] : [caret.from, caret.to];
    el.setSelectionRange(a, b);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const el = ref.current;
    if (el) {
      el.style.height = "auto";
      el.style.height = `${el.scrollHeight}px`;
    }
  }, [value]);
  const finish = (move: "next" | "previous" | null) => {
    if (done.current) return;
    done.current = true;
    onCommit(value, move);
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const el = e.currentTarget;
    if (e.key === "Escape") {
      e.preventDefault();
      done.current = true;
      onCancel();
    } else if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      finish("next");
    } else if (e.key === "Tab") {
      e.preventDefault();
      finish(e.shiftKey ? "previous" : "next");
    } else if (e.key === "ArrowUp" && el.selectionStart === 0 && el.selectionEnd === 0) {
      e.preventDefault();
      finish("previous");
    } else if (e.key === "ArrowDown" && el.selectionStart === el.value.length && el.selectionEnd === el.value.length) {
      e.preventDefault();
      finish("next");
    }
  };
  return (
    <textarea
      ref={ref}
      className="line-editor"
      dir="auto"
      spellCheck={false}
      rows={1}
      value={value}
      style={{ fontSize: FONT_SIZE[textSize], lineHeight: LINE_HEIGHT[textSize] }}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={onKey}
      onBlur={() => finish(null)}
    />
  );
}

function SpeakerDialog({
  speaker,
  known,
  names,
  onSave,
  onClose,
}: {
  speaker: number | undefined;
  known: number[];
  names?: SpeakerNames;
  onSave(name: string | null, choice: number): void;
  onClose(): void;
}) {
  const [name, setName] = useState(speaker !== undefined ? (names?.[String(speaker)] ?? "") : "");
  const newSpeaker = known.length ? known[known.length - 1] + 1 : 0;
  const [choice, setChoice] = useState<number>(speaker ?? known[0] ?? 0);
  const title = speaker !== undefined ? t("Rename speaker") : t("Assign speaker");
  const save = () => onSave(speaker !== undefined ? name : null, choice);
  return (
    <Modal
      title={title}
      onClose={onClose}
      className="speaker-dialog"
      footer={
        <Group gap="xs" justify="flex-end">
          <Button variant="default" onClick={onClose}>
            {t("Cancel")}
          </Button>
          <Button onClick={save}>{t("Save")}</Button>
        </Group>
      }
    >
      <form
        className="dialog-fields"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        {speaker !== undefined ? (
          <TextInput
            aria-label={t("Rename speaker")}
            data-autofocus
            maxLength={64}
            value={name}
            placeholder={`${t("Speaker")} ${speaker + 1}`}
            onChange={(e) => setName(e.currentTarget.value)}
          />
        ) : null}
        <NativeSelect
          label={t("This line")}
          value={String(choice)}
          onChange={(e) => setChoice(Number(e.currentTarget.value))}
          data={[
            ...known.map((k) => ({ value: String(k), label: speakerDisplayName(k, t("Speaker"), names) })),
            { value: String(newSpeaker), label: t("New speaker") },
          ]}
        />
      </form>
    </Modal>
  );
}

export function SpeakerChip({
  speaker,
  known,
  names,
  editable,
  continued = false,
  onOpen,
}: {
  speaker: number | undefined;
  known: number[];
  names?: SpeakerNames;
  editable: boolean;
  continued?: boolean;
  onOpen(): void;
}) {
  if (speaker !== undefined) {
    const label = speakerDisplayName(speaker, t("Speaker"), names);
    return editable ? (
      <button
        type="button"
        className={continued ? "speaker-chip continued" : "speaker-chip"}
        title={t("Rename speaker")}
        aria-label={t("Rename speaker")}
        onClick={onOpen}
      >
        {label}
      </button>
    ) : (
      <span className="speaker-chip">{label}</span>
    );
  }
  if (!editable || known.length === 0) return null;
  return (
    <button
      type="button"
      className={continued ? "speaker-chip assign continued" : "speaker-chip assign"}
      aria-label={t("Assign speaker")}
      onClick={onOpen}
    >
      {t("Speaker")}
    </button>
  );
}

export type ChipPlace = "lead" | "continued" | null;

// Where row i's speaker chip goes in the list as shown: consecutive rows of one speaker are one group.
export function chipPlace(
  list: readonly TranscriptRow[],
  i: number,
  showSpeakers: boolean,
  editable: boolean,
  known: readonly number[],
): ChipPlace {
  const row = list[i];
  if (!showSpeakers || !row) return null;
  if (row.speaker === undefined && !(editable && known.length > 0)) return null;
  if (i === 0 || list[i - 1].speaker !== row.speaker) return "lead";
  return editable ? "continued" : null;
}

interface RowProps {
  row: TranscriptRow;
  // The speaker chip stands above the first of a speaker's consecutive rows; the others of an
  // editable transcript show it on hover, over the row, so each row can still be reassigned.
  chip: ChipPlace;
  current: boolean;
  activeId: number | null;
  editing: Editing | null;
  query: string;
  settings: ViewSettings;
  editable: boolean;
  known: number[];
  names?: SpeakerNames;
  fresh: boolean;
  onSentenceClick(sentence: TranscriptSentence, e: MouseEvent): void;
  onSentenceKey(sentence: TranscriptSentence, e: KeyboardEvent): void;
  onCommit(sentence: TranscriptSentence, text: string, move: "next" | "previous" | null): void;
  onCancel(): void;
  onSpeaker(row: TranscriptRow): void;
}

const Row = memo(function Row(p: RowProps) {
  const { row, settings } = p;
  const single = row.sentences.length === 1;
  const holdsActive = p.activeId !== null && row.sentences.some((s) => s.id === p.activeId);
  // Each row in its own text's direction: an Arabic line right to left in any window.
  const dir = useMemo(() => writingDirection(row.sentences.map((s) => s.text)), [row]);
  return (
    <div
      className={`row${single && holdsActive ? " active" : ""}${p.fresh ? " fresh" : ""}${p.current ? " current-match" : ""}`}
      data-row-start={row.start}
      dir={dir}
    >
      <button
        type="button"
        className={settings.showTimestamps ? "play-from" : "play-from untimed"}
        aria-label={t("Play from here")}
        title={t("Play from here")}
        onClick={() => seek(row.start)}
      >
        {settings.showTimestamps ? <span className="time">{rowTime(row.start)}</span> : null}
        <span className="play-icon" aria-hidden="true">
          <Icon icon={IconPlayerPlayFilled} size={14} />
        </span>
      </button>
      <div className="row-body">
        {p.chip ? (
          <SpeakerChip
            speaker={row.speaker}
            known={p.known}
            names={p.names}
            editable={p.editable}
            continued={p.chip === "continued"}
            onOpen={() => p.onSpeaker(row)}
          />
        ) : null}
        <p className="row-text">
          {row.sentences.map((s, i) => {
            const content =
              p.editing?.id === s.id ? (
                <LineEditor
                  key={s.id}
                  initial={s.text}
                  caret={p.editing.caret}
                  textSize={settings.textSize}
                  onCommit={(text, move) => p.onCommit(s, text, move)}
                  onCancel={p.onCancel}
                />
              ) : (
                <span
                  key={s.id}
                  data-sentence={s.id}
                  tabIndex={0}
                  className={`sentence${!single && s.id === p.activeId ? " active" : ""}`}
                  title={single ? undefined : rowTime(s.start)}
                  onClick={(e) => p.onSentenceClick(s, e)}
                  onKeyDown={(e) => p.onSentenceKey(s, e)}
                >
                  {markMatches(s.text, p.query).map((part, k) =>
                    part.match ? <mark key={k}>{part.text}</mark> : part.text,
                  )}
                </span>
              );
            return i === 0 ? content : [" ", content];
          })}
        </p>
      </div>
    </div>
  );
});

// The engine makes each font (family list, size, weight) the first time a text is laid out in
// it, tens of milliseconds apiece here: a row's time, speaker chip and text are three the rest of
// the window does not use. Laid out once unseen while the window is idle, the first project
// opened does not pay for them in its first frame.
export function prepareRowFonts(textSize: ViewSettings["textSize"]): void {
  const host = document.createElement("div");
  host.className = "transcript-view";
  host.setAttribute("aria-hidden", "true");
  host.style.cssText = `position:fixed;top:0;left:0;width:600px;visibility:hidden;pointer-events:none;font-size:${FONT_SIZE[textSize]};line-height:${LINE_HEIGHT[textSize]}`;
  const row = host.appendChild(document.createElement("div"));
  row.className = "row";
  const add = (parent: HTMLElement, tag: string, className: string, text = "") => {
    const el = parent.appendChild(document.createElement(tag));
    el.className = className;
    el.textContent = text;
    return el;
  };
  add(add(row, "span", "play-from"), "span", "time", "0:00");
  const body = add(row, "div", "row-body");
  add(body, "span", "speaker-chip", t("Speaker"));
  add(body, "p", "row-text", t("Speaker"));
  (document.querySelector(".app-frame") ?? document.body).appendChild(host);
  void host.offsetHeight;
  host.remove();
}

// The character offset under a click inside a sentence's text, when the browser can tell.
function caretAt(e: MouseEvent, el: HTMLElement): Caret {
  const sel = window.getSelection();
  if (sel && !sel.isCollapsed && el.contains(sel.anchorNode) && el.contains(sel.focusNode)) {
    const range = sel.getRangeAt(0);
    const pre = document.createRange();
    pre.selectNodeContents(el);
    pre.setEnd(range.startContainer, range.startOffset);
    const from = pre.toString().length;
    return { from, to: from + range.toString().length };
  }
  const doc = document as Document & { caretRangeFromPoint?(x: number, y: number): Range | null };
  const r = doc.caretRangeFromPoint?.(e.clientX, e.clientY);
  if (r && el.contains(r.startContainer)) {
    const pre = document.createRange();
    pre.selectNodeContents(el);
    pre.setEnd(r.startContainer, r.startOffset);
    const at = pre.toString().length;
    return { from: at, to: at };
  }
  return "end";
}

// Row heights by layout (line mode, text size, speaker line or not), learnt from the rows
// measured and kept for the next list: a row estimated at its real height is measured without
// moving every row after it, and the list's first commit is its only one.
const learntSizes = new Map<string, number>();

function layoutKey(settings: ViewSettings, chip: boolean): string {
  return `${settings.lines}|${settings.textSize}|${chip ? "chip" : ""}`;
}

// Before any row of a layout was measured: the row's padding and its lines (the speaker chip's
// and one of text) at the root's 16 px.
export function estimateRowHeight(settings: ViewSettings, chip: boolean): number {
  const line = 16 * parseFloat(FONT_SIZE[settings.textSize]) * LINE_HEIGHT[settings.textSize];
  return Math.round(12 + line * (chip ? 2 : 1) + (settings.lines === "paragraphs" ? 12 : 0));
}

// A layout's key and its estimate before any row of it was measured.
interface RowLayout {
  key: string;
  estimate: number;
}

// The most frequent of the sizes seen of each layout.
function typicalSizes() {
  const counts = new Map<string, Map<number, number>>();
  return {
    // Asked for every row not yet measured, 10,000 of a long project, on the open and at each
    // keystroke of a search: a lookup, the key made once per layout.
    typical({ key, estimate }: RowLayout): number {
      return learntSizes.get(key) ?? estimate;
    },
    seen({ key }: RowLayout, size: number): number {
      // A hidden list measures 0: learnt, it would make the next list's first commit hold every row.
      if (size <= 0) return size;
      let sizes = counts.get(key);
      if (!sizes) counts.set(key, (sizes = new Map()));
      const n = (sizes.get(size) ?? 0) + 1;
      sizes.set(size, n);
      const typical = learntSizes.get(key);
      if (typical === undefined || n > (sizes.get(typical) ?? 0)) learntSizes.set(key, size);
      return size;
    },
  };
}

export function TranscriptView({
  job,
  query,
  settings,
  onSegments,
  onSpeakerName,
  emptyState,
  currentMatch = null,
  onMatchCount,
}: TranscriptViewProps) {
  const rows = useMemo(() => {
    stepMark("transcript:group");
    const made = groupLines(job.segments, settings.lines);
    stepMark("transcript:rows");
    return made;
  }, [job.segments, settings.lines]);
  // Marks of a new row list's first commit and its effects, read back by the front end's bench.
  useLayoutEffect(() => stepMark("transcript:commit"), [rows]);
  useEffect(() => stepMark("transcript:effects"), [rows]);
  useLayoutEffect(() => stepMark("search:commit"), [query]);
  // Made at the first search of a row list, not while a project opens.
  const index = useMemo(() => {
    let made: string[][] | null = null;
    return () => (made ??= searchIndex(rows));
  }, [rows]);
  // The last search of this row list, which the next keystroke narrows.
  const lastMatch = useRef<{ index: unknown; matches: RowMatches } | null>(null);
  const shown = useMemo(() => {
    let found = rows;
    if (query) {
      const last = lastMatch.current?.index === index ? lastMatch.current.matches : null;
      const matches = matchRows(index(), query, last);
      lastMatch.current = { index, matches };
      found = matches.found.map((i) => rows[i]);
    }
    stepMark("search:filtered");
    return found;
  }, [rows, query, index]);
  // Or a moment after the rows settle, so the first keystroke only searches.
  const settled = job.status !== "running";
  useEffect(() => {
    if (!settled) return;
    const timer = setTimeout(index, INDEX_DELAY_MS);
    return () => clearTimeout(timer);
  }, [index, settled]);
  const known = useMemo(() => knownSpeakers(job.segments), [job.segments]);
  const running = job.status === "running";
  const editable = !running && (job.status === "done" || job.hydrated === true);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [activeId, setActiveId] = useState<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const [following, setFollowing] = useState(true);
  const [jumpDue, setJumpDue] = useState(false);
  const [speakerRow, setSpeakerRow] = useState<TranscriptRow | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const jumpTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const seenRows = useRef(0);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;

  // Another job, query or mode ends editing and resets the playback state.
  useEffect(() => {
    setEditing(null);
    setActiveId(null);
    setPlaying(false);
    setFollowing(true);
  }, [job.id]);
  useEffect(() => setEditing(null), [query, settings.lines, editable]);

  const editIndex = editing ? shown.findIndex((r) => r.sentences.some((s) => s.id === editing.id)) : -1;
  // Both must keep their identity between renders: the list recomputes every row's position
  // whenever the key function changes.
  // A number per row and line mode, not a string: the list asks for every row's key whenever it
  // lays the rows out, 10,000 of a long project.
  const mode = LINE_MODES.indexOf(normaliseLineMode(settings.lines));
  const getItemKey = useCallback((i: number) => shown[i].sentences[0].id * LINE_MODES.length + mode, [shown, mode]);
  const rangeExtractor = useCallback(
    (range: { startIndex: number; endIndex: number; overscan: number; count: number }) => {
      const out: number[] = [];
      for (
        let i = Math.max(0, range.startIndex - range.overscan);
        i <= Math.min(range.count - 1, range.endIndex + range.overscan);
        i++
      )
        out.push(i);
      if (editIndex >= 0 && !out.includes(editIndex)) out.push(editIndex);
      return out.sort((a, b) => a - b);
    },
    [editIndex],
  );
  // Each row measured at another height than its estimate makes the list recompute the position
  // of every row after it, all 10,000 of a long project, and render again. Rows not yet measured
  // are estimated at the height most rows of their layout have had.
  const rowSizes = useRef(typicalSizes());
  const layouts = useMemo(
    () =>
      [false, true].map((chip) => ({ key: layoutKey(settings, chip), estimate: estimateRowHeight(settings, chip) })),
    [settings],
  );
  const layout = useRef({ settings, shown, known, editable, layouts });
  layout.current = { settings, shown, known, editable, layouts };
  const rowLayout = (i: number) => {
    const { settings: s, shown: list, known: speakers, editable: canEdit, layouts: both } = layout.current;
    return both[chipPlace(list, i, s.showSpeakers, canEdit, speakers) === "lead" ? 1 : 0];
  };
  // Asked for each row not yet measured, 10,000 of a long project: the two layouts' estimates
  // are looked up once a render.
  const estimates = layouts.map((l) => rowSizes.current.typical(l));
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => estimates[chipPlace(shown, i, settings.showSpeakers, editable, known) === "lead" ? 1 : 0],
    measureElement: (el, entry, instance) =>
      rowSizes.current.seen(rowLayout(instance.indexFromElement(el)), measureRow(el, entry, instance)),
    // Until the box is measured after mount, the window's size: the first commit then holds the
    // rows in sight instead of none, which would cost a second render and layout.
    initialRect: { width: window.innerWidth, height: window.innerHeight },
    // Enough for a wheel step rendered in its own scroll event; each row more is laid out on open.
    overscan: 4,
    gap: 4,
    getItemKey,
    rangeExtractor,
  });

  // A new query steps to its first match, at the top of the list: the render that shows the
  // matches already starts there, instead of rendering the rows at the old offset and then the
  // first ones once the scroll to the match has moved the list.
  const lastQuery = useRef(query);
  if (lastQuery.current !== query) {
    lastQuery.current = query;
    if (query && currentMatch === 0) virtualizer.scrollOffset = 0;
  }
  useLayoutEffect(() => {
    if (query && currentMatch === 0 && scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [query]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => onMatchCount?.(query ? shown.length : 0), [shown, query, onMatchCount]);
  // Stepping through the matches moves the view there; following the player would pull it back.
  useEffect(() => {
    if (currentMatch === null || currentMatch >= shown.length) return;
    setFollowing(false);
    virtualizer.scrollToIndex(currentMatch, { align: "center" });
  }, [currentMatch, shown]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const onTime = (e: Event) => {
      const d = (e as CustomEvent<{ seconds: number; playing: boolean }>).detail;
      setPlaying(!!d?.playing);
      setActiveId(activeSentenceId(rowsRef.current, Math.round((d?.seconds ?? 0) * 100)));
    };
    window.addEventListener(PageEvents.playerTime, onTime);
    return () => window.removeEventListener(PageEvents.playerTime, onTime);
  }, []);

  const rowIndexOf = useCallback((id: number) => shown.findIndex((r) => r.sentences.some((s) => s.id === id)), [shown]);

  useEffect(() => {
    if (!following || editing || activeId === null) return;
    const i = rowIndexOf(activeId);
    if (i >= 0) virtualizer.scrollToIndex(i, { align: "center" });
  }, [activeId, following]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (running && following && !editing && shown.length > 0)
      virtualizer.scrollToIndex(shown.length - 1, { align: "end" });
    seenRows.current = running ? seenRows.current : shown.length;
  }, [job.segments.length]); // eslint-disable-line react-hooks/exhaustive-deps

  const userScrolled = () => {
    setFollowing(false);
    if (playing && activeId !== null) {
      setJumpDue(true);
      clearTimeout(jumpTimer.current);
      jumpTimer.current = setTimeout(() => setJumpDue(false), 3000);
    }
  };
  const onScroll = () => {
    const el = scrollRef.current;
    if (running && el && !following && el.scrollHeight - el.scrollTop - el.clientHeight <= 96) setFollowing(true);
  };
  const onScrollKeys = (e: KeyboardEvent) => {
    if (isTextTarget(e.target)) return;
    if (["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End"].includes(e.key)) userScrolled();
  };

  // Made at the first edit that moves on, not while a project opens.
  const sentencesInOrder = useMemo(() => {
    let made: TranscriptSentence[] | null = null;
    return () => (made ??= shown.flatMap((r) => r.sentences));
  }, [shown]);
  const commit = (sentence: TranscriptSentence, text: string, move: "next" | "previous" | null) => {
    const trimmed = text.trim();
    if (trimmed !== "" && trimmed !== sentence.text) onSegments(applySentenceEdit(job.segments, sentence, trimmed));
    if (!move) {
      setEditing(null);
      return;
    }
    const inOrder = sentencesInOrder();
    const i = inOrder.findIndex((s) => s.id === sentence.id);
    const neighbour = inOrder[move === "next" ? i + 1 : i - 1];
    if (!neighbour) {
      setEditing(null);
      return;
    }
    setEditing({ id: neighbour.id, caret: move === "next" ? "start" : "end" });
    const ri = rowIndexOf(neighbour.id);
    if (ri >= 0) virtualizer.scrollToIndex(ri, { align: "auto" });
  };
  const onSentenceClick = (s: TranscriptSentence, e: MouseEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey) {
      seek(s.start);
      return;
    }
    if (!editable || editing) return;
    setEditing({ id: s.id, caret: caretAt(e, e.currentTarget as HTMLElement) });
  };
  const onSentenceKey = (s: TranscriptSentence, e: KeyboardEvent) => {
    if (e.key === "Enter" && editable && !editing) {
      e.preventDefault();
      setEditing({ id: s.id, caret: "end" });
    }
  };
  const saveSpeaker = (row: TranscriptRow, name: string | null, choice: number) => {
    if (name !== null && row.speaker !== undefined) onSpeakerName(row.speaker, name);
    if (choice !== row.speaker) {
      const covered = new Set(rowSegments(row));
      const next = job.segments.map((seg, i) =>
        covered.has(i) && seg.speaker !== choice ? { ...seg, speaker: choice } : seg,
      );
      onSegments(next);
    }
    setSpeakerRow(null);
  };

  // Rows re-render only when their own inputs change: the handlers they get never change.
  const latest = useRef({ onSentenceClick, onSentenceKey, commit });
  latest.current = { onSentenceClick, onSentenceKey, commit };
  const stable = useMemo(
    () => ({
      onSentenceClick: (s: TranscriptSentence, e: MouseEvent) => latest.current.onSentenceClick(s, e),
      onSentenceKey: (s: TranscriptSentence, e: KeyboardEvent) => latest.current.onSentenceKey(s, e),
      onCommit: (s: TranscriptSentence, text: string, move: "next" | "previous" | null) =>
        latest.current.commit(s, text, move),
      onCancel: () => setEditing(null),
      onSpeaker: (row: TranscriptRow) => setSpeakerRow(row),
    }),
    [],
  );

  const message =
    shown.length > 0
      ? null
      : query
        ? t("No matching lines.")
        : running
          ? t("Transcript will be displayed here shortly...")
          : job.status === "queued"
            ? t("Loading...")
            : null;

  return (
    <div
      className="transcript-view"
      dir={settings.direction}
      style={{ fontSize: FONT_SIZE[settings.textSize], lineHeight: LINE_HEIGHT[settings.textSize] }}
    >
      <JobFailureNote job={job} />
      {emptyState && !query ? emptyState : null}
      {message && !(emptyState && !query) ? <p className="empty">{message}</p> : null}
      <div
        ref={scrollRef}
        className="rows"
        data-testid="transcript-rows"
        onWheel={userScrolled}
        onTouchMove={userScrolled}
        onPointerDown={(e) => {
          if (e.target === e.currentTarget) userScrolled();
        }}
        onKeyDown={onScrollKeys}
        onScroll={onScroll}
      >
        <div className="rows-inner" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => {
            const row = shown[item.index];
            const holdsEdit = editing !== null && row.sentences.some((s) => s.id === editing.id);
            return (
              <div
                key={item.key}
                data-index={item.index}
                ref={virtualizer.measureElement}
                className={settings.lines === "paragraphs" ? "row-slot paragraph" : "row-slot"}
                style={{ transform: `translateY(${item.start}px)` }}
              >
                <Row
                  row={row}
                  chip={chipPlace(shown, item.index, settings.showSpeakers, editable, known)}
                  current={currentMatch === item.index}
                  activeId={row.sentences.some((s) => s.id === activeId) ? activeId : null}
                  editing={holdsEdit ? editing : null}
                  query={query}
                  settings={settings}
                  editable={editable}
                  known={known}
                  names={job.speakerNames}
                  fresh={running && item.index >= seenRows.current}
                  onSentenceClick={stable.onSentenceClick}
                  onSentenceKey={stable.onSentenceKey}
                  onCommit={stable.onCommit}
                  onCancel={stable.onCancel}
                  onSpeaker={stable.onSpeaker}
                />
              </div>
            );
          })}
        </div>
      </div>
      {jumpDue && activeId !== null ? (
        <button
          type="button"
          className="jump"
          onClick={() => {
            setFollowing(true);
            setJumpDue(false);
            const i = rowIndexOf(activeId);
            if (i >= 0) virtualizer.scrollToIndex(i, { align: "center" });
          }}
        >
          {t("Jump to playing")}
        </button>
      ) : null}
      {speakerRow ? (
        <SpeakerDialog
          speaker={speakerRow.speaker}
          known={known}
          names={job.speakerNames}
          onSave={(name, choice) => saveSpeaker(speakerRow, name, choice)}
          onClose={() => setSpeakerRow(null)}
        />
      ) : null}
    </div>
  );
}

export { nextSpeaker };
