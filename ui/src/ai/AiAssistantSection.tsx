// The body of the Settings section "AI Assistant": the "Tasks" group, the "Connection" group and,
// for Claude, "Usage and billing". Every field writes the whole "ai" value at once. The Settings
// dialog mounts it with its own row and stepper components (`kit`), so the section looks like
// its neighbours, and opens the prompt pages through `onEditPrompt`.
import { Alert, Button, Group, NativeSelect, PasswordInput, Switch, Text, TextInput } from "@mantine/core";
import { IconCheck, IconCopy } from "@tabler/icons-react";
import { useCallback, useEffect, useId, useMemo, useRef, useState, type ComponentType, type ReactNode } from "react";
import { invokePlugin } from "../core/commands";
import { t } from "../core/i18n/translate";
import { currentAiSettings, loadAiSettings, saveAiSettings, subscribeAiSettings } from "./aiSettings";
import {
  aiHosts,
  DEFAULT_MODELS,
  testAiConnection,
  withPlatform,
  type AiConnection,
  type AiPlatform,
  type ConnectionCheck,
} from "./connection";
import "./messages";
import { presetLabel, type AiSettings, type TaskKind } from "./tasks";

// The layout pieces of the Settings dialog that the section is drawn with.
export interface SettingsKit {
  Group: ComponentType<{ title?: string; description?: string; children: ReactNode }>;
  SwitchRow: ComponentType<{
    label: string;
    description?: (string | null | undefined | false)[] | string;
    checked: boolean;
    onChange: (on: boolean) => void;
  }>;
  FieldRow: ComponentType<{
    label: string;
    help?: (ReactNode | null | undefined | false)[] | ReactNode;
    htmlFor?: string;
    children: ReactNode;
  }>;
  Stepper: ComponentType<{
    id?: string;
    label: string;
    value: number;
    min: number;
    max: number;
    step?: number;
    onChange: (value: number) => void;
  }>;
}

export function useAiSettings(): [AiSettings, (next: AiSettings) => void] {
  const [settings, setSettings] = useState<AiSettings>(currentAiSettings);
  useEffect(() => {
    const off = subscribeAiSettings(setSettings);
    void loadAiSettings()
      .then(setSettings)
      .catch((e) => console.error("failed to load the AI settings:", e));
    return off;
  }, []);
  return [settings, saveAiSettings];
}

// The connection test's state; the Settings dialog's view model holds one, so a result survives a
// visit to a prompt page.
export interface ConnectionCheckState {
  check: ConnectionCheck | null;
  busy: boolean;
  run(connection: AiConnection): Promise<void>;
  clear(): void;
}

export function useConnectionCheck(): ConnectionCheckState {
  const [check, setCheck] = useState<ConnectionCheck | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(async (connection: AiConnection) => {
    setBusy(true);
    const result = await testAiConnection(connection, aiHosts());
    if (!result.ok) console.error("AI connection test failed:", result.message);
    if (!alive.current) return;
    setCheck(result);
    setBusy(false);
  }, []);
  const clear = useCallback(() => setCheck(null), []);
  return useMemo(() => ({ check, busy, run, clear }), [check, busy, run, clear]);
}

export function openExternal(url: string) {
  void invokePlugin("opener", "open_url", { url }).catch((e) => console.error("failed to open the link:", e));
}

function FindHere({ url }: { url: string }) {
  return (
    <Button variant="subtle" size="compact-xs" px={4} onClick={() => openExternal(url)}>
      {t("Find Here")}
    </Button>
  );
}

function TaskRow({
  task,
  settings,
  save,
  onEditPrompt,
}: {
  task: TaskKind;
  settings: AiSettings;
  save: (s: AiSettings) => void;
  onEditPrompt: (task: TaskKind) => void;
}) {
  const value = settings.tasks[task];
  const title = task === "summary" ? t("Summaries") : t("Clean up dictation");
  const id = useId();
  return (
    <div className="settings-row settings-switch-row" data-task={task}>
      <div className="settings-row-text">
        <label htmlFor={id} className="settings-row-label">
          {title}
        </label>
        <Text size="xs" c="dimmed" className="settings-row-description">
          {t(presetLabel(value.preset))}
        </Text>
      </div>
      <Group gap="sm" wrap="nowrap">
        <Button variant="default" size="compact-sm" onClick={() => onEditPrompt(task)}>
          {t("Edit prompt…")}
        </Button>
        <Switch
          id={id}
          aria-label={title}
          checked={value.enabled}
          onChange={(e) =>
            save({ ...settings, tasks: { ...settings.tasks, [task]: { ...value, enabled: e.currentTarget.checked } } })
          }
        />
      </Group>
    </div>
  );
}

export function AiTasksGroup({
  kit,
  settings,
  save,
  onEditPrompt,
}: {
  kit: SettingsKit;
  settings: AiSettings;
  save: (s: AiSettings) => void;
  onEditPrompt: (task: TaskKind) => void;
}) {
  const summary = settings.tasks.summary;
  return (
    <kit.Group title={t("Tasks")}>
      <TaskRow task="summary" settings={settings} save={save} onEditPrompt={onEditPrompt} />
      {summary.enabled && (
        <kit.SwitchRow
          label={t("Summarize new transcripts automatically")}
          description={t("Only new transcriptions, never existing projects.")}
          checked={summary.autoOnFinish === true}
          onChange={(on) =>
            save({ ...settings, tasks: { ...settings.tasks, summary: { ...summary, autoOnFinish: on } } })
          }
        />
      )}
      <TaskRow task="dictation" settings={settings} save={save} onEditPrompt={onEditPrompt} />
    </kit.Group>
  );
}

function CheckError({ message }: { message: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    try {
      await invokePlugin("clipboard-manager", "write_text", { text: message });
      setCopied(true);
    } catch (e) {
      console.error("failed to copy the error:", e);
    }
  };
  return (
    <Alert color="red" role="alert" className="ai-check-error">
      <Group justify="space-between" wrap="nowrap" align="flex-start">
        <Text size="sm" style={{ wordBreak: "break-word", whiteSpace: "pre-wrap" }} ff="monospace" dir="auto">
          {message}
        </Text>
        <Button
          size="compact-xs"
          variant="subtle"
          color={copied ? "green" : "gray"}
          leftSection={copied ? <IconCheck size={14} /> : <IconCopy size={14} />}
          onClick={() => void copy()}
        >
          {t("Copy")}
        </Button>
      </Group>
    </Alert>
  );
}

export function AiConnectionGroup({
  kit,
  settings,
  save,
  checker,
}: {
  kit: SettingsKit;
  settings: AiSettings;
  save: (s: AiSettings) => void;
  checker: ConnectionCheckState;
}) {
  const c = settings.connection;
  const hosts = aiHosts();
  const ids = { platform: useId(), key: useId(), model: useId(), url: useId(), context: useId() };
  const { check } = checker;
  const set = (next: AiConnection) => {
    checker.clear(); // a result belongs to the fields it was made with
    save({ ...settings, connection: next });
  };
  const field = (name: keyof AiConnection) => (e: { currentTarget: { value: string } }) =>
    set({ ...c, [name]: e.currentTarget.value });
  const modelField = (placeholder: string, help?: ReactNode) => (
    <kit.FieldRow label={t("Model")} htmlFor={ids.model} help={help}>
      <TextInput id={ids.model} placeholder={placeholder} value={c.model} onChange={field("model")} />
    </kit.FieldRow>
  );

  return (
    <>
      <kit.Group title={t("Connection")}>
        <kit.FieldRow label={t("Platform")} htmlFor={ids.platform}>
          <NativeSelect
            id={ids.platform}
            value={c.platform}
            data={[
              { value: "claude", label: "Claude" },
              { value: "ollama", label: "Ollama" },
              { value: "openai", label: t("OpenAI compatible") },
            ]}
            onChange={(e) => set(withPlatform(c, e.currentTarget.value as AiPlatform))}
          />
        </kit.FieldRow>
        {c.platform === "claude" && (
          <>
            <kit.FieldRow
              label={t("Claude API key")}
              htmlFor={ids.key}
              help={
                <>
                  {t("The API key from the website of the AI model")}{" "}
                  <FindHere url={`${hosts.anthropicConsole}/settings/keys`} />
                </>
              }
            >
              <PasswordInput
                id={ids.key}
                placeholder={t("Paste here your API key")}
                value={c.claudeApiKey}
                onChange={field("claudeApiKey")}
                autoComplete="off"
              />
            </kit.FieldRow>
            {modelField(DEFAULT_MODELS.claude, <FindHere url={`${hosts.anthropicDocs}/en/docs/about-claude/models`} />)}
          </>
        )}
        {c.platform === "ollama" && (
          <>
            <kit.FieldRow label={t("Ollama URL")} htmlFor={ids.url}>
              <TextInput id={ids.url} value={c.ollamaBaseUrl} onChange={field("ollamaBaseUrl")} dir="ltr" />
            </kit.FieldRow>
            {modelField(
              DEFAULT_MODELS.ollama,
              <FindHere url={`${hosts.ollamaLibrary}/library/${encodeURIComponent(c.model)}`} />,
            )}
          </>
        )}
        {c.platform === "openai" && (
          <>
            <kit.FieldRow label={t("Base URL")} htmlFor={ids.url}>
              <TextInput
                id={ids.url}
                placeholder={hosts.openaiApi}
                value={c.openaiBaseUrl}
                onChange={field("openaiBaseUrl")}
                dir="ltr"
              />
            </kit.FieldRow>
            <kit.FieldRow label={t("API Key")} htmlFor={ids.key}>
              <PasswordInput
                id={ids.key}
                placeholder={`sk-... ${t("(optional for local servers)")}`}
                value={c.openaiApiKey}
                onChange={field("openaiApiKey")}
                autoComplete="off"
              />
            </kit.FieldRow>
            {modelField(DEFAULT_MODELS.openai)}
          </>
        )}
        <kit.FieldRow
          label={t("Context size")}
          htmlFor={ids.context}
          help={[
            t("Maximum transcript context sent to the AI model."),
            t("Rule of thumb: 64K tokens fits about 5 hours of speech; language and pace vary."),
          ]}
        >
          <kit.Stepper
            id={ids.context}
            label={t("Context size")}
            value={c.contextTokens}
            min={4096}
            max={1048576}
            step={4096}
            onChange={(v) => set({ ...c, contextTokens: v })}
          />
        </kit.FieldRow>
        <div className="settings-row settings-switch-row">
          <div className="settings-row-text">
            <span className="settings-row-label">{t("Test connection")}</span>
            <Text
              size="xs"
              c={check?.ok === false ? "red" : "dimmed"}
              className="settings-row-description"
              data-testid="ai-check-result"
              aria-live="polite"
            >
              {check === null
                ? t("One short request, so a bad key shows up here first.")
                : check.ok
                  ? t("Works · {ms} ms", { ms: check.ms })
                  : t("Check failed")}
            </Text>
          </div>
          <Button
            variant="default"
            size="compact-sm"
            data-action="ai-check"
            loading={checker.busy}
            onClick={() => void checker.run(c)}
          >
            {t("Run check")}
          </Button>
        </div>
        {check?.ok === false && <CheckError message={check.message} />}
      </kit.Group>
      {c.platform === "claude" && (
        <kit.Group title={t("Usage and billing")}>
          <Group gap="sm" px={10}>
            <Button
              variant="default"
              size="compact-sm"
              onClick={() => openExternal(`${hosts.anthropicConsole}/settings/limits`)}
            >
              {t("Set monthly spend limit")}
            </Button>
            <Button
              variant="default"
              size="compact-sm"
              onClick={() => openExternal(`${hosts.anthropicConsole}/settings/cost`)}
            >
              {t("Usage costs")}
            </Button>
          </Group>
        </kit.Group>
      )}
    </>
  );
}

export function AiAssistantSection({
  kit,
  onEditPrompt,
  checker,
}: {
  kit: SettingsKit;
  onEditPrompt: (task: TaskKind) => void;
  checker?: ConnectionCheckState;
}) {
  const [settings, save] = useAiSettings();
  const own = useConnectionCheck();
  return (
    <>
      <AiTasksGroup kit={kit} settings={settings} save={save} onEditPrompt={onEditPrompt} />
      <AiConnectionGroup kit={kit} settings={settings} save={save} checker={checker ?? own} />
    </>
  );
}
