// The body of the Settings section "AI Assistant": the "Tasks" group, the "Connection" group and,
// for Claude, "Usage and billing". Every field writes the whole "ai" value at once; the Settings
// dialog mounts it and opens the prompt pages through `onEditPrompt`.
import { Alert, Button, Group, NumberInput, PasswordInput, Select, Stack, Switch, Text, TextInput, Title } from "@mantine/core";
import { useEffect, useState } from "react";
import { invokePlugin } from "../core/commands";
import { t } from "../core/i18n/translate";
import { currentAiSettings, loadAiSettings, saveAiSettings, subscribeAiSettings } from "./aiSettings";
import { aiHosts, DEFAULT_MODELS, testAiConnection, withPlatform, type AiConnection, type AiPlatform, type ConnectionCheck } from "./connection";
import { presetLabel, type AiSettings, type TaskKind } from "./tasks";

export function useAiSettings(): [AiSettings, (next: AiSettings) => void] {
  const [settings, setSettings] = useState<AiSettings>(currentAiSettings);
  useEffect(() => {
    const off = subscribeAiSettings(setSettings);
    void loadAiSettings().then(setSettings);
    return off;
  }, []);
  return [settings, saveAiSettings];
}

function openLink(url: string) {
  void invokePlugin("opener", "open_url", { url }).catch((e) => console.error("failed to open the link:", e));
}

function FindHere({ url }: { url: string }) {
  return (
    <Button variant="subtle" size="compact-xs" onClick={() => openLink(url)}>
      {t("Find Here")}
    </Button>
  );
}

function TaskRow({ task, settings, save, onEditPrompt }: { task: TaskKind; settings: AiSettings; save: (s: AiSettings) => void; onEditPrompt: (task: TaskKind) => void }) {
  const value = settings.tasks[task];
  const title = task === "summary" ? t("Summaries") : t("Clean up dictation");
  return (
    <Group justify="space-between" wrap="nowrap">
      <Stack gap={0}>
        <Text fw={500}>{title}</Text>
        <Text size="sm" c="dimmed">
          {t(presetLabel(value.preset))}
        </Text>
      </Stack>
      <Group gap="xs" wrap="nowrap">
        <Button variant="default" size="xs" onClick={() => onEditPrompt(task)}>
          {t("Edit prompt…")}
        </Button>
        <Switch
          aria-label={title}
          checked={value.enabled}
          onChange={(e) => save({ ...settings, tasks: { ...settings.tasks, [task]: { ...value, enabled: e.currentTarget.checked } } })}
        />
      </Group>
    </Group>
  );
}

export function AiTasksGroup({ settings, save, onEditPrompt }: { settings: AiSettings; save: (s: AiSettings) => void; onEditPrompt: (task: TaskKind) => void }) {
  const summary = settings.tasks.summary;
  return (
    <Stack gap="sm">
      <Title order={5}>{t("Tasks")}</Title>
      <TaskRow task="summary" settings={settings} save={save} onEditPrompt={onEditPrompt} />
      {summary.enabled && (
        <Switch
          label={t("Summarize new transcripts automatically")}
          description={t("Only new transcriptions, never existing projects.")}
          checked={summary.autoOnFinish === true}
          onChange={(e) => save({ ...settings, tasks: { ...settings.tasks, summary: { ...summary, autoOnFinish: e.currentTarget.checked } } })}
        />
      )}
      <TaskRow task="dictation" settings={settings} save={save} onEditPrompt={onEditPrompt} />
    </Stack>
  );
}

export function AiConnectionGroup({ settings, save }: { settings: AiSettings; save: (s: AiSettings) => void }) {
  const c = settings.connection;
  const hosts = aiHosts();
  const [check, setCheck] = useState<ConnectionCheck | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const set = (next: AiConnection) => {
    setCheck(null); // a result belongs to the fields it was made with
    save({ ...settings, connection: next });
  };
  const field = (name: keyof AiConnection) => (e: { currentTarget: { value: string } }) => set({ ...c, [name]: e.currentTarget.value });

  const runCheck = async () => {
    setBusy(true);
    const result = await testAiConnection(c, hosts);
    if (!result.ok) console.error("AI connection test failed:", result.message);
    setCheck(result);
    setBusy(false);
  };
  const copy = async () => {
    if (check?.ok !== false) return;
    await invokePlugin("clipboard-manager", "write_text", { text: check.message }).catch(() => undefined);
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  };

  return (
    <Stack gap="sm">
      <Title order={5}>{t("Connection")}</Title>
      <Select
        label={t("Platform")}
        allowDeselect={false}
        value={c.platform}
        data={[
          { value: "claude", label: "Claude" },
          { value: "ollama", label: "Ollama" },
          { value: "openai", label: t("OpenAI compatible") },
        ]}
        onChange={(v) => v && set(withPlatform(c, v as AiPlatform))}
      />
      {c.platform === "claude" && (
        <>
          <PasswordInput
            label={t("Claude API key")}
            placeholder={t("Paste here your API key")}
            description={
              <>
                {t("The API key from the website of the AI model")} <FindHere url={`${hosts.anthropicConsole}/settings/keys`} />
              </>
            }
            value={c.claudeApiKey}
            onChange={field("claudeApiKey")}
          />
          <TextInput
            label={t("Model")}
            placeholder={DEFAULT_MODELS.claude}
            description={<FindHere url={`${hosts.anthropicDocs}/en/docs/about-claude/models`} />}
            value={c.model}
            onChange={field("model")}
          />
        </>
      )}
      {c.platform === "ollama" && (
        <>
          <TextInput label={t("Ollama URL")} value={c.ollamaBaseUrl} onChange={field("ollamaBaseUrl")} />
          <TextInput
            label={t("Model")}
            placeholder={DEFAULT_MODELS.ollama}
            description={<FindHere url={`${hosts.ollamaLibrary}/library/${c.model}`} />}
            value={c.model}
            onChange={field("model")}
          />
        </>
      )}
      {c.platform === "openai" && (
        <>
          <TextInput label={t("Base URL")} placeholder={hosts.openaiApi} value={c.openaiBaseUrl} onChange={field("openaiBaseUrl")} />
          <PasswordInput
            label={t("API Key")}
            placeholder={`sk-... ${t("(optional for local servers)")}`}
            value={c.openaiApiKey}
            onChange={field("openaiApiKey")}
          />
          <TextInput label={t("Model")} placeholder={DEFAULT_MODELS.openai} value={c.model} onChange={field("model")} />
        </>
      )}
      <NumberInput
        label={t("Context size")}
        description={`${t("Maximum transcript context sent to the AI model.")} ${t("Rule of thumb: 64K tokens fits about 5 hours of speech; language and pace vary.")}`}
        min={4096}
        max={1048576}
        step={4096}
        clampBehavior="blur"
        value={c.contextTokens}
        onChange={(v) => typeof v === "number" && set({ ...c, contextTokens: v })}
      />
      <Group justify="space-between" wrap="nowrap">
        <Stack gap={0}>
          <Text fw={500}>{t("Test connection")}</Text>
          <Text size="sm" c="dimmed" data-testid="ai-check-result">
            {check === null ? t("One short request, so a bad key shows up here first.") : check.ok ? t("Works · {ms} ms", { ms: check.ms }) : t("Check failed")}
          </Text>
        </Stack>
        <Button variant="default" loading={busy} onClick={() => void runCheck()}>
          {t("Run check")}
        </Button>
      </Group>
      {check?.ok === false && (
        <Alert color="red" role="alert">
          <Group justify="space-between" wrap="nowrap" align="flex-start">
            <Text size="sm" style={{ wordBreak: "break-word" }}>
              {check.message}
            </Text>
            <Button size="compact-xs" variant="subtle" onClick={() => void copy()}>
              {copied ? "✓" : t("Copy")}
            </Button>
          </Group>
        </Alert>
      )}
      {c.platform === "claude" && (
        <Stack gap="xs">
          <Title order={5}>{t("Usage and billing")}</Title>
          <Group>
            <Button variant="default" size="xs" onClick={() => openLink(`${hosts.anthropicConsole}/settings/limits`)}>
              {t("Set monthly spend limit")}
            </Button>
            <Button variant="default" size="xs" onClick={() => openLink(`${hosts.anthropicConsole}/settings/cost`)}>
              {t("Usage costs")}
            </Button>
          </Group>
        </Stack>
      )}
    </Stack>
  );
}

export function AiAssistantSection({ onEditPrompt }: { onEditPrompt: (task: TaskKind) => void }) {
  const [settings, save] = useAiSettings();
  return (
    <Stack gap="lg">
      <AiTasksGroup settings={settings} save={save} onEditPrompt={onEditPrompt} />
      <AiConnectionGroup settings={settings} save={save} />
    </Stack>
  );
}
