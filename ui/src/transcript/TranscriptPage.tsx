// The session view: the list of queue jobs, the batch banner, the title bar with its actions,
// the transcript of the selected job and its player.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { ExportDialog } from "../export/ExportDialog";
import { formatExtension } from "../export/formats";
import { OptionsBar } from "../home/OptionsBar";
import { t, tCount, tDuration } from "../core/i18n/translate";
import { m } from "../core/i18n/messages";
import type { AutoExportResult } from "../export/autoExport";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import type { QueueJob } from "../queue/queue";
import { PlayerBar } from "./PlayerBar";
import { jobFailureLine } from "./JobFailureNote";
import { JobProgress } from "./JobProgress";
import { SummarizeButton, SummaryTabs } from "../ai/SummaryPanel";
import { TranscriptView, type ViewSettings } from "./TranscriptView";
import { stageText } from "./stage";
import { SettingKeys } from "../core/settings/keys";
import { openSettings } from "../core/pageEvents";
import "./transcript.css";
import { Modal } from "../core/design/Modal";
import { Tooltip } from "../core/design/Tooltip";
import { Icon, type IconComponent } from "../core/design/Icon";
import { ProgressBar } from "../core/design/ProgressBar";
import {
  ActionIcon,
  Anchor,
  Button,
  Group,
  Loader,
  Menu,
  NativeSelect,
  Paper,
  Switch,
  Text,
  TextInput,
  Title,
  UnstyledButton,
  useDirection,
} from "@mantine/core";
import {
  IconAdjustmentsHorizontal,
  IconAlertCircle,
  IconChevronDown,
  IconChevronUp,
  IconCircleCheck,
  IconCircleX,
  IconClock,
  IconMicrophone,
  IconPlayerPlayFilled,
  IconSearch,
  IconX,
} from "@tabler/icons-react";

const extList = (r: AutoExportResult) => r.formats.map((f) => formatExtension(f)).join(" ");

export function jobDetail(job: QueueJob): string {
  switch (job.status) {
    case "running":
      return !job.progress && job.segments.length === 0 ? stageText(job.stage) : `${Math.round(job.progress ?? 0)}%`;
    case "done": {
      const r = job.exported;
      if (r) {
        if (r.status === "exported")
          return `${t("exported {formats}", { formats: extList(r) })}${r.detail ? ` · ${r.detail}` : ""}`;
        if (r.status === "skipped") return t("{detail}, skipped", { detail: r.detail ?? "" });
        if (r.status === "fallback") return t("exported to the projects folder, {detail}", { detail: r.detail ?? "" });
        return t("export failed: {detail}", { detail: r.detail ?? "" });
      }
      return job.seconds !== undefined ? tCount("Transcribed in {count} seconds.", job.seconds) : t("Transcribed");
    }
    case "error":
      return jobFailureLine(job) ?? (job.error || t("Error"));
    case "cancelled":
      return t("Cancel");
    case "queued":
      return m.queued();
    default:
      return t("Loading...");
  }
}

function StepList({ job, speakersOn }: { job: QueueJob; speakersOn: boolean }) {
  const seenSpeakers = useRef(false);
  if (job.stage === "speakers") seenSpeakers.current = true;
  const [hint, setHint] = useState(false);
  useEffect(() => {
    setHint(false);
    const timer = setTimeout(() => setHint(true), 6000);
    return () => clearTimeout(timer);
  }, [job.id]);
  const steps = ["preparing", ...(speakersOn || seenSpeakers.current ? ["speakers"] : []), "transcribing"];
  const current = Math.max(0, steps.indexOf(job.stage ?? "preparing"));
  // The transcript box takes the transcript's own direction; the steps are the page's words.
  const { dir } = useDirection();
  return (
    <div className="steps" data-testid="steps" dir={dir}>
      <ol>
        {steps.map((s, i) => {
          const state = i < current ? "done" : i === current ? "current" : "later";
          return (
            <li key={s} className={state}>
              <span className="step-mark" aria-hidden="true">
                {state === "done" ? (
                  <Icon icon={IconCircleCheck} size={18} />
                ) : state === "current" ? (
                  <Loader size={16} />
                ) : null}
              </span>
              <Text span size="sm" fw={state === "current" ? 600 : 400} c={state === "later" ? "dimmed" : undefined}>
                {state === "done" ? stageText(s).replace(/[.…\s]+$/u, "") : stageText(s)}
              </Text>
            </li>
          );
        })}
      </ol>
      {hint ? (
        <Text size="sm" c="dimmed" className="steps-hint">
          {t(
            "Long recordings can take a few minutes to get going. The first lines will appear here as soon as they are ready.",
          )}
        </Text>
      ) : null}
    </div>
  );
}

function ViewOptionsDialog({ onClose }: { onClose(): void }) {
  const { services } = useSession();
  const get = <T,>(k: string, d: T) => (services.getSetting<T>(k) ?? d) as T;
  const choice = (label: string, key: string, values: [string, string][], fallback: string) => (
    <NativeSelect
      label={t(label)}
      value={get(key, fallback)}
      data={values.map(([value, l]) => ({ value, label: t(l) }))}
      onChange={(e) => void services.setSetting(key, e.currentTarget.value)}
    />
  );
  const toggle = (label: string, key: string) => (
    <Switch
      label={t(label)}
      checked={get(key, true)}
      onChange={(e) => void services.setSetting(key, e.currentTarget.checked)}
    />
  );
  useSettingValue(services, SettingKeys.transcriptLines, "original");
  return (
    <Modal
      title={t("View options")}
      onClose={onClose}
      className="view-options"
      footer={
        <Button variant="default" onClick={onClose}>
          {t("Close")}
        </Button>
      }
    >
      <div className="dialog-fields">
        {choice(
          "Lines",
          SettingKeys.transcriptLines,
          [
            ["original", "Original"],
            ["sentences", "Sentences"],
            ["paragraphs", "Paragraphs"],
          ],
          "original",
        )}
        {choice(
          "Text size",
          SettingKeys.textSize,
          [
            ["sm", "Small"],
            ["md", "Medium"],
            ["lg", "Large"],
          ],
          "md",
        )}
        {choice(
          "Text direction",
          SettingKeys.textAreaDirection,
          [
            ["ltr", "Left to right"],
            ["rtl", "Right to left"],
          ],
          "ltr",
        )}
        {toggle("Show timestamps", SettingKeys.showTimestamps)}
        {toggle("Show speakers", SettingKeys.showSpeakers)}
      </div>
    </Modal>
  );
}

// A saved recording not yet transcribed: the page's own words, so the page's direction.
function RecordingReady({ onTranscribe, canTranscribe }: { onTranscribe(): void; canTranscribe: boolean }) {
  const { dir } = useDirection();
  return (
    <div className="recording-ready-wrap" dir={dir}>
      <Paper withBorder radius="lg" className="recording-ready" data-testid="recording-ready">
        <span className="recording-ready-icon" aria-hidden="true">
          <Icon icon={IconMicrophone} size={26} />
        </span>
        <Title order={2} className="recording-ready-title">
          {t("Recording ready")}
        </Title>
        <Text c="dimmed" ta="center" className="recording-ready-text">
          {t("Your audio is saved. Choose a language and options when you’re ready to transcribe.")}
        </Text>
        <OptionsBar />
        <Button
          size="md"
          radius="xl"
          className="recording-ready-action"
          leftSection={<Icon icon={IconPlayerPlayFilled} size={16} />}
          disabled={!canTranscribe}
          onClick={onTranscribe}
        >
          {t("Transcribe")}
        </Button>
      </Paper>
    </div>
  );
}

// The count of matching lines, which only the search box shows: a keystroke's new count renders
// the box again, not the page and its rows.
interface MatchCount {
  get(): number;
  set(count: number): void;
  subscribe(listener: () => void): () => void;
}

function useMatchCount(): MatchCount {
  return useMemo(() => {
    let count = 0;
    const listeners = new Set<() => void>();
    return {
      get: () => count,
      set: (n: number) => {
        if (n === count) return;
        count = n;
        for (const listener of listeners) listener();
      },
      subscribe: (listener: () => void) => {
        listeners.add(listener);
        return () => void listeners.delete(listener);
      },
    };
  }, []);
}

// The search box: the count of matching lines, the one in view ("n of m"), and steps between them.
function SearchBar({
  query,
  current,
  count,
  onQuery,
  onStep,
  onClose,
}: {
  query: string;
  current: number;
  count: MatchCount;
  onQuery(q: string): void;
  onStep(step: 1 | -1): void;
  onClose(): void;
}) {
  const total = useSyncExternalStore(count.subscribe, count.get);
  return (
    <Group gap={4} wrap="nowrap" className="search-field" role="search">
      <TextInput
        className="search-input"
        aria-label={t("Search transcript")}
        placeholder={t("Search transcript")}
        value={query}
        autoFocus
        leftSection={<Icon icon={IconSearch} size={16} />}
        rightSection={
          query ? (
            <Text span size="xs" c="dimmed" className="search-count" aria-live="polite">
              {t("{done} of {total}", { done: total ? current + 1 : 0, total })}
            </Text>
          ) : null
        }
        rightSectionWidth="auto"
        onChange={(e) => onQuery(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            onStep(e.shiftKey ? -1 : 1);
          } else if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <Tooltip label={t("Previous match")}>
        <ActionIcon variant="subtle" aria-label={t("Previous match")} disabled={total === 0} onClick={() => onStep(-1)}>
          <Icon icon={IconChevronUp} />
        </ActionIcon>
      </Tooltip>
      <Tooltip label={t("Next match")}>
        <ActionIcon variant="subtle" aria-label={t("Next match")} disabled={total === 0} onClick={() => onStep(1)}>
          <Icon icon={IconChevronDown} />
        </ActionIcon>
      </Tooltip>
      <Tooltip label={t("Close search")}>
        <ActionIcon variant="subtle" aria-label={t("Close search")} onClick={onClose}>
          <Icon icon={IconX} />
        </ActionIcon>
      </Tooltip>
    </Group>
  );
}

function TitleName({ job }: { job: QueueJob }) {
  const { queue } = useSession();
  const [editing, setEditing] = useState(false);
  const before = useRef(job.name);
  const field = useRef<HTMLInputElement>(null);
  const caret = useRef(0);
  useEffect(() => setEditing(false), [job.id]);
  useEffect(() => {
    if (editing && field.current) {
      field.current.focus();
      field.current.setSelectionRange(caret.current, caret.current);
    }
  }, [editing]);
  const commit = async () => {
    const text = field.current?.value ?? job.name;
    if (text.trim() === "") {
      queue.previewJobName(job.id, before.current);
      setEditing(false);
      return;
    }
    if (text === before.current) {
      setEditing(false);
      return;
    }
    if (await queue.renameJob(job.id, text)) setEditing(false);
    else field.current?.focus();
  };
  if (!editing) {
    return (
      <button
        type="button"
        className="title-name"
        disabled={job.status === "queued" || job.status === "running"}
        onClick={() => {
          before.current = job.name;
          const sel = window.getSelection();
          caret.current = sel && sel.anchorOffset <= job.name.length ? sel.anchorOffset : job.name.length;
          setEditing(true);
        }}
      >
        {job.name}
      </button>
    );
  }
  return (
    <input
      ref={field}
      aria-label={t("Transcript name")}
      defaultValue={job.name}
      onChange={(e) => queue.previewJobName(job.id, e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          void commit();
        } else if (e.key === "Escape") {
          queue.previewJobName(job.id, before.current);
          setEditing(false);
        }
      }}
      onBlur={() => void commit()}
    />
  );
}

function BatchBanner() {
  const { state, queue, services } = useSession();
  const [details, setDetails] = useState(false);
  const { batch, batchSummary: s } = state;
  if (batch) {
    const pct = Math.max(2, (batch.done / batch.total) * 100);
    const left =
      batch.secondsPerFile !== null
        ? Math.max(1, Math.round(((batch.total - batch.done) * batch.secondsPerFile) / 60))
        : null;
    return (
      <div className="batch" role="status">
        <div className="batch-head">
          <Text span size="sm" fw={600}>
            {t("Batch")}
          </Text>
          <Text span size="sm" c="dimmed" className="batch-count">
            {t("{done} of {total}", { done: batch.done, total: batch.total })}
            {left !== null ? ` · ${t("about {minutes} min left", { minutes: left })}` : ""}
          </Text>
        </div>
        <ProgressBar value={pct} label={t("Batch")} />
      </div>
    );
  }
  if (!s) return null;
  const counts = s.exported + s.skipped + s.fallback + s.failed;
  const text =
    counts > 0
      ? [
          t("{count} exported", { count: s.exported }),
          s.skipped ? t("{count} skipped", { count: s.skipped }) : "",
          s.fallback ? t("{count} in the projects folder", { count: s.fallback }) : "",
          s.failed ? t("{count} failed", { count: s.failed }) : "",
        ]
          .filter(Boolean)
          .join(", ")
      : t("{total} files transcribed", { total: s.transcribed });
  return (
    <Paper withBorder radius="md" className="batch-summary" role="status">
      <Icon icon={IconCircleCheck} size={20} className="batch-summary-icon" />
      <div className="batch-summary-text">
        <Text size="sm" fw={600}>
          {t("Batch finished · {files} in {duration}", {
            files: tCount("{count} files", s.total),
            duration: tDuration(s.seconds),
          })}
        </Text>
        <Text size="sm" c="dimmed">
          {text}
          {s.exceptions.length ? (
            <>
              {" · "}
              <Anchor component="button" type="button" size="sm" onClick={() => setDetails(!details)}>
                {details ? t("Hide details") : t("Show details")}
              </Anchor>
            </>
          ) : null}
        </Text>
        {details ? (
          <ul className="batch-exceptions">
            {s.exceptions.map((x, i) => (
              <li key={i}>{`${x.name} · ${x.detail}`}</li>
            ))}
          </ul>
        ) : null}
      </div>
      <Group gap="xs" wrap="nowrap" className="batch-summary-actions">
        {s.folder ? (
          <Button size="compact-sm" variant="default" onClick={() => services.openFolder(s.folder!)}>
            {t("Open folder")}
          </Button>
        ) : null}
        <Button size="compact-sm" variant="subtle" onClick={() => queue.dismissBatchSummary()}>
          {t("Dismiss")}
        </Button>
      </Group>
    </Paper>
  );
}

const STATUS_ICONS: Partial<Record<QueueJob["status"], IconComponent>> = {
  queued: IconClock,
  done: IconCircleCheck,
  error: IconAlertCircle,
  cancelled: IconCircleX,
};

function JobList() {
  const { state, queue } = useSession();
  return (
    <aside className="job-list" aria-label={t("Files")}>
      <div className="job-list-head">
        <h2>
          {t("Files")} ·{" "}
          {state.batch
            ? t("{done} of {total}", { done: state.batch.done, total: state.batch.total })
            : state.jobs.length}
        </h2>
        {state.running ? (
          <Button
            size="compact-xs"
            variant="subtle"
            color="red"
            onClick={() => queue.cancelAll()}
            disabled={state.isAborting}
          >
            {state.isAborting ? t("Aborting") : t("Cancel")}
          </Button>
        ) : null}
      </div>
      <ul>
        {state.jobs.map((job) => {
          const icon = STATUS_ICONS[job.status];
          return (
            <li key={job.id} className={job.id === state.selectedId ? "selected" : undefined} data-status={job.status}>
              <UnstyledButton
                className="job-row"
                aria-current={job.id === state.selectedId || undefined}
                onClick={() => queue.selectJob(job.id)}
              >
                <span className="status-mark" aria-hidden="true">
                  {job.status === "running" ? <Loader size={14} /> : icon ? <Icon icon={icon} size={16} /> : null}
                </span>
                <span className="job-text">
                  <span className="job-name">{job.name}</span>
                  <span className="job-detail">{jobDetail(job)}</span>
                </span>
              </UnstyledButton>
              {job.status === "running" ? (
                <div className="job-running">
                  <ProgressBar value={job.progress ? job.progress : null} label={jobDetail(job)} />
                  <Button
                    size="compact-xs"
                    variant="subtle"
                    color="gray"
                    onClick={() => queue.cancelCurrent()}
                    disabled={state.isAborting}
                  >
                    {state.isAborting ? t("Aborting") : t("Cancel this file")}
                  </Button>
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
    </aside>
  );
}

// The search box and the rows it filters: a keystroke renders these, not the title bar above.
function SearchedTranscript({
  job,
  searching,
  settings,
  emptyState,
  onClose,
}: {
  job: QueueJob;
  searching: boolean;
  settings: ViewSettings;
  emptyState: React.ReactNode;
  onClose(): void;
}) {
  const { queue } = useSession();
  const [typed, setTyped] = useState("");
  const [match, setMatch] = useState(0);
  const matchCount = useMatchCount();
  // Closing the search shows every line again: a filter without its box would hide lines.
  const query = searching ? typed : "";
  useEffect(() => {
    if (searching) return;
    setTyped("");
    setMatch(0);
  }, [searching]);
  return (
    <>
      {job.incomplete && job.status !== "running" ? (
        <Text size="sm" c="dimmed" className="transcript-incomplete" role="note">
          {t("The transcription stopped early.")}
        </Text>
      ) : null}
      {/* The search is the transcript's: it sits in the transcript's tab, under the tab list. */}
      <SummaryTabs job={job} showTranscript={searching}>
        {searching ? (
          <SearchBar
            query={query}
            current={match}
            count={matchCount}
            onQuery={(q) => {
              setTyped(q);
              setMatch(0);
            }}
            onStep={(step) =>
              setMatch((m) => {
                const total = matchCount.get();
                return total ? (m + step + total) % total : 0;
              })
            }
            onClose={onClose}
          />
        ) : null}
        <TranscriptView
          job={job}
          query={query}
          currentMatch={query ? match : null}
          onMatchCount={matchCount.set}
          settings={settings}
          onSegments={(segments) => queue.setSegments(job.id, segments)}
          onSpeakerName={(speaker, name) => queue.setSpeakerName(job.id, speaker, name)}
          emptyState={emptyState}
        />
      </SummaryTabs>
    </>
  );
}

export default function TranscriptPage({ withPlayer = true }: { withPlayer?: boolean }) {
  const { state, queue, services, startNew } = useSession();
  const job = state.jobs.find((j) => j.id === state.selectedId) ?? null;
  const [searching, setSearching] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [viewOptions, setViewOptions] = useState(false);
  const [menu, setMenu] = useState(false);
  const lines = useSettingValue(services, SettingKeys.transcriptLines, "original");
  const textSize = useSettingValue<ViewSettings["textSize"]>(services, SettingKeys.textSize, "md");
  const direction = useSettingValue<ViewSettings["direction"]>(services, SettingKeys.textAreaDirection, "ltr");
  const showTimestamps = useSettingValue(services, SettingKeys.showTimestamps, true);
  const showSpeakers = useSettingValue(services, SettingKeys.showSpeakers, true);
  const settings = useMemo<ViewSettings>(
    () => ({ lines, textSize, direction, showTimestamps, showSpeakers }),
    [lines, textSize, direction, showTimestamps, showSpeakers],
  );
  const speakersOn = useSettingValue(services, SettingKeys.diarizeEnabled, false);
  const modelPath = useSettingValue<string | null>(services, SettingKeys.modelPath, null);
  const auto = services.autoExportSettings();
  const closeSearch = () => setSearching(false);
  useEffect(closeSearch, [job?.id]);
  if (!job) return <div data-page="transcript" />;
  const canExport = job.segments.length > 0 || (!!job.summary && job.summary.trim() !== "");
  const openExport = () => {
    const opts = services.getSetting<{ content?: string }>(SettingKeys.exportOptions) ?? {};
    if (!job.summary && opts.content && opts.content !== "transcript")
      void services.setSetting(SettingKeys.exportOptions, { ...opts, content: "transcript" });
    setMenu(false);
    setExporting(true);
  };
  const recordingReady =
    job.hydrated &&
    job.savedPath &&
    job.path &&
    job.segments.length === 0 &&
    job.status !== "running" &&
    job.status !== "queued" ? (
      <RecordingReady onTranscribe={() => queue.zavozaduzoJob(job.id)} canTranscribe={!!modelPath} />
    ) : job.status === "running" && !job.progress && job.segments.length === 0 ? (
      <StepList job={job} speakersOn={speakersOn} />
    ) : undefined;
  const formatsText = auto.formats.map((f) => (f === "normal" ? "TXT" : f.toUpperCase())).join(", ");
  return (
    <div data-page="transcript" className="session">
      {state.jobs.length > 1 ? <JobList /> : null}
      <div className="session-main">
        <BatchBanner />
        <header className="title-bar">
          <TitleName job={job} />
          <SummarizeButton job={job} />
          <Tooltip label={t("Search transcript")}>
            <ActionIcon
              aria-label={t("Search transcript")}
              aria-pressed={searching}
              disabled={job.segments.length === 0}
              onClick={() => (searching ? closeSearch() : setSearching(true))}
            >
              <Icon icon={IconSearch} />
            </ActionIcon>
          </Tooltip>
          {state.jobs.length > 1 ? (
            <Menu opened={menu} onChange={setMenu} position="bottom-end" shadow="md" loop returnFocus withinPortal>
              <Menu.Target>
                <Button size="compact-sm" variant="default" rightSection={<Icon icon={IconChevronDown} size={14} />}>
                  {t("Export")}
                </Button>
              </Menu.Target>
              <Menu.Dropdown className="export-menu">
                <Menu.Item disabled={!canExport} onClick={openExport}>
                  {t("Export this transcript…")}
                </Menu.Item>
                <Menu.Item onClick={() => void queue.exportFinished()}>
                  {t("Export all finished ({count})", { count: queue.unexportedCount })}
                </Menu.Item>
                <Menu.Divider />
                <Menu.Item
                  onClick={() => openSettings("auto-export")}
                  rightSection={
                    <span className="export-menu-state">{auto.enabled ? `${t("On")} · ${formatsText}` : t("Off")}</span>
                  }
                >
                  {t("Auto-export")}
                </Menu.Item>
              </Menu.Dropdown>
            </Menu>
          ) : (
            <Button size="compact-sm" variant="default" disabled={!canExport} onClick={openExport}>
              {t("Export")}
            </Button>
          )}
          {state.running ? (
            <Button
              size="compact-sm"
              variant="light"
              color="red"
              disabled={state.isAborting}
              onClick={() => queue.cancelAll()}
            >
              {state.isAborting ? t("Aborting") : t("Cancel")}
            </Button>
          ) : null}
          <Button size="compact-sm" variant="default" onClick={startNew}>
            {t("New")}
          </Button>
          <Tooltip label={t("View options")}>
            <ActionIcon aria-label={t("View options")} data-action="view-options" onClick={() => setViewOptions(true)}>
              <Icon icon={IconAdjustmentsHorizontal} />
            </ActionIcon>
          </Tooltip>
        </header>
        {state.jobs.length === 1 ? <JobProgress job={job} /> : null}
        <SearchedTranscript
          job={job}
          searching={searching}
          settings={settings}
          emptyState={recordingReady}
          onClose={closeSearch}
        />
      </div>
      {/* A new source, a new player: no frame shows the next file's name over the last one's element. */}
      {withPlayer ? <PlayerBar key={job.path} job={job} /> : null}
      {exporting ? <ExportDialog job={job} services={services} onClose={() => setExporting(false)} /> : null}
      {viewOptions ? <ViewOptionsDialog onClose={() => setViewOptions(false)} /> : null}
    </div>
  );
}
