// The assistant in the transcript view: the Summarize button with its menu and "Fine-tune
// summary…" dialog, the Transcript/Summary tabs, the Summary tab with the question thread and the
// question box. One SummaryService per main window, given to these pieces by SummaryServiceProvider
// (SummaryServiceProvider.tsx).
import { ActionIcon, Button, Group, Loader, Menu, Progress, Tabs, Text, Textarea } from "@mantine/core";
import { IconChevronDown, IconSparkles, IconX } from "@tabler/icons-react";
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useService } from "./SummaryServiceProvider";
import { Modal } from "../core/design/Modal";
import { t } from "../core/i18n/translate";
import { PromptEditor, placeholderError } from "./AiPromptPage";
import { currentAiSettings, subscribeAiSettings } from "./aiSettings";
import { Markdown, StreamingMarkdown } from "./Markdown";
import "./messages";
import { SUMMARY_FAILED, SummaryService, type SummaryItem, type SummaryState } from "./summaryService";
import { type AiSettings, type AiTask } from "./tasks";
import "./ai.css";

const NO_STATE: SummaryState = {
  pending: {},
  drafts: {},
  progress: {},
  errors: {},
  asking: {},
  questions: {},
  answerDrafts: {},
  showSummary: null,
};
const noSubscribe = () => () => {};

function useSummaryState(service: SummaryService | null): SummaryState {
  return useSyncExternalStore(service ? service.subscribe : noSubscribe, service ? service.getState : () => NO_STATE);
}

function useAiSettingsValue(): AiSettings {
  const [settings, setSettings] = useState<AiSettings>(currentAiSettings);
  useEffect(() => subscribeAiSettings(setSettings), []);
  return settings;
}

function SummarizingLine() {
  return (
    <Group gap={8} className="ai-summarizing" role="status">
      <Loader size="xs" />
      <Text size="sm" c="dimmed">
        {t("Summarizing")}
      </Text>
    </Group>
  );
}

function FineTuneDialog({ job, service, onClose }: { job: SummaryItem; service: SummaryService; onClose(): void }) {
  const task = currentAiSettings().tasks.summary;
  const [value, setValue] = useState<Pick<AiTask, "preset" | "prompt">>({ preset: task.preset, prompt: task.prompt });
  const busy = service.getState().pending[job.id] === true;
  const invalid = placeholderError("summary", value.prompt) !== null;
  return (
    <Modal
      title={t("Fine-tune summary…")}
      onClose={onClose}
      size="lg"
      className="ai-fine-tune"
      footer={
        <Group justify="flex-end" gap="sm">
          <Button variant="default" onClick={onClose}>
            {t("Cancel")}
          </Button>
          <Button
            disabled={invalid || busy}
            onClick={() => {
              void service.summarize(job.id, value.prompt);
              onClose();
            }}
          >
            {busy ? t("Summarizing") : t("Summarize")}
          </Button>
        </Group>
      }
    >
      <PromptEditor task="summary" value={value} rows={8} label={t("Prompt")} onChange={setValue} />
    </Modal>
  );
}

// The header's button; absent while summaries are off, the item has no lines or is transcribing.
export function SummarizeButton({ job }: { job: SummaryItem }) {
  const service = useService();
  const state = useSummaryState(service);
  const settings = useAiSettingsValue();
  const [fineTune, setFineTune] = useState(false);
  if (!service || !settings.tasks.summary.enabled || job.segments.length === 0 || job.status === "running") return null;
  const running = state.pending[job.id] === true;
  const failed = state.errors[job.id] !== undefined;
  const label = failed ? t("Try again") : job.summary ? t("Improve summary") : t("Summarize");
  return (
    <>
      <Menu position="bottom-end" withinPortal>
        <Menu.Target>
          <Button
            size="compact-sm"
            variant="light"
            data-action="summarize"
            leftSection={running ? <Loader size={12} /> : <IconSparkles size={14} />}
            rightSection={<IconChevronDown size={14} />}
          >
            {running ? t("Summarizing") : label}
          </Button>
        </Menu.Target>
        <Menu.Dropdown>
          <Menu.Item disabled={running} onClick={() => void service.summarize(job.id)}>
            {label}
          </Menu.Item>
          <Menu.Item disabled={running} onClick={() => setFineTune(true)}>
            {t("Fine-tune summary…")}
          </Menu.Item>
          {failed && (
            <Menu.Label c="red" className="ai-menu-error">
              {t(SUMMARY_FAILED)}
            </Menu.Label>
          )}
        </Menu.Dropdown>
      </Menu>
      {fineTune && <FineTuneDialog job={job} service={service} onClose={() => setFineTune(false)} />}
    </>
  );
}

function SummaryBody({ job, state }: { job: SummaryItem; state: SummaryState }) {
  const id = job.id;
  const draft = state.drafts[id];
  const pending = state.pending[id] === true;
  const progress = state.progress[id];
  const error = state.errors[id];
  return (
    <div className="ai-summary" aria-busy={pending || undefined}>
      {progress && progress.done < progress.total && (
        <div className="ai-map-progress" role="status">
          <Group justify="space-between" gap="sm">
            <Text size="sm">{t("Summarizing")}</Text>
            <Text size="sm" c="dimmed">
              {t("Part {done} of {total}", { done: progress.done + 1, total: progress.total })}
            </Text>
          </Group>
          <Progress value={(progress.done / progress.total) * 100} size="sm" aria-label={t("Summarizing")} />
        </div>
      )}
      {draft ? (
        <StreamingMarkdown text={draft} className="dz-markdown ai-streaming" />
      ) : job.summary ? (
        <>
          <Markdown text={job.summary} />
          {pending && <SummarizingLine />}
        </>
      ) : pending ? (
        <SummarizingLine />
      ) : error ? (
        <Text c="red" size="sm" className="ai-summary-error" role="alert">
          {t(error)}
        </Text>
      ) : null}
    </div>
  );
}

function Thread({ job, state, service }: { job: SummaryItem; state: SummaryState; service: SummaryService }) {
  const thread = job.thread ?? [];
  const asking = state.asking[job.id] === true;
  if (thread.length === 0 && !asking) return null;
  const draft = state.answerDrafts[job.id] ?? "";
  return (
    <section className="ai-thread" aria-label={t("Ask about this transcript")}>
      <Text fw={600} size="sm" className="ai-thread-heading">
        {t("Ask about this transcript")}
      </Text>
      {thread.map((entry, i) => (
        <div className="ai-thread-entry" key={i} data-entry={i}>
          {/* A question's row runs in its own text's direction, as its answer does. */}
          <div className="ai-question" dir="auto">
            <Text size="sm" fw={500} className="ai-question-text" dir="auto">
              {entry.question}
            </Text>
            <ActionIcon
              variant="subtle"
              color="gray"
              radius="xl"
              size="sm"
              aria-label={t("Remove")}
              onClick={() => service.removeThreadEntry(job.id, i)}
            >
              <IconX size={14} />
            </ActionIcon>
          </div>
          <Markdown text={entry.answer} />
        </div>
      ))}
      {asking && (
        <div className="ai-thread-entry ai-asking">
          <div className="ai-question" dir="auto">
            <Text size="sm" fw={500} className="ai-question-text" dir="auto">
              {state.questions[job.id] ?? ""}
            </Text>
          </div>
          {draft ? <StreamingMarkdown text={draft} className="dz-markdown ai-streaming" /> : <SummarizingLine />}
        </div>
      )}
    </section>
  );
}

function QuestionBox({ job, service, asking }: { job: SummaryItem; service: SummaryService; asking: boolean }) {
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement>(null);
  const send = () => {
    if (text.trim() === "" || asking) return;
    void service.ask(job.id, text);
    setText("");
    box.current?.focus();
  };
  return (
    <form
      className="ai-question-box"
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      <Textarea
        ref={box}
        className="ai-question-input"
        aria-label={t("Ask about this transcript")}
        dir="auto"
        placeholder={t("What was decided about the budget?")}
        autosize
        minRows={1}
        maxRows={4}
        value={text}
        onChange={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <Button type="submit" loading={asking} disabled={text.trim() === ""}>
        {t("Ask")}
      </Button>
    </form>
  );
}

function SummaryTab({
  job,
  state,
  service,
  enabled,
}: {
  job: SummaryItem;
  state: SummaryState;
  service: SummaryService;
  enabled: boolean;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const asking = state.asking[job.id] === true;
  const draft = state.answerDrafts[job.id];
  const entries = job.thread?.length ?? 0;
  const first = useRef(true);
  // Follow the thread as it grows or an answer streams; not on opening the tab.
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const el = scroller.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [entries, draft, asking]);
  return (
    <div className="ai-summary-tab">
      <div className="ai-summary-scroll" ref={scroller}>
        <SummaryBody job={job} state={state} />
        <Thread job={job} state={state} service={service} />
      </div>
      {enabled && job.segments.length > 0 && <QuestionBox job={job} service={service} asking={asking} />}
    </div>
  );
}

type TabName = "transcript" | "summary";

// Wraps the transcript: the tabs appear when the item has a summary, is being summarised, or the
// Summary tab is already chosen; without them the transcript is shown alone.
export function SummaryTabs({
  job,
  showTranscript = false,
  children,
}: {
  job: SummaryItem;
  showTranscript?: boolean;
  children: ReactNode;
}) {
  const service = useService();
  const state = useSummaryState(service);
  const settings = useAiSettingsValue();
  const [tab, setTab] = useState<TabName>("transcript");
  useEffect(() => setTab("transcript"), [job.id]);
  // Opening the search brings the transcript it searches into view.
  useEffect(() => {
    if (showTranscript) setTab("transcript");
  }, [showTranscript]);
  useEffect(() => {
    if (service && state.showSummary === job.id) {
      setTab("summary");
      service.clearShowSummary();
    }
  }, [service, state.showSummary, job.id]);
  const shown = !!service && (!!job.summary || state.pending[job.id] === true || tab === "summary");
  if (!shown || !service) return <>{children}</>;
  return (
    <Tabs
      value={tab}
      onChange={(v) => setTab(v === "summary" ? "summary" : "transcript")}
      className="ai-tabs"
      keepMounted={false}
    >
      <Tabs.List className="ai-tab-list">
        <Tabs.Tab value="transcript">{t("Transcript")}</Tabs.Tab>
        <Tabs.Tab value="summary">{t("Summary")}</Tabs.Tab>
      </Tabs.List>
      <Tabs.Panel value="transcript" className="ai-tab-panel">
        {children}
      </Tabs.Panel>
      <Tabs.Panel value="summary" className="ai-tab-panel">
        <SummaryTab job={job} state={state} service={service} enabled={settings.tasks.summary.enabled} />
      </Tabs.Panel>
    </Tabs>
  );
}
