// The prompt pages of the Settings dialog ("Summaries", "Clean up dictation"): the task's switch,
// a preset to start from, the prompt with its placeholders and, for dictation, a trial run.
import { Alert, Button, Chip, Group, Text, Textarea, UnstyledButton } from "@mantine/core";
import { useId, useLayoutEffect, useRef, useState } from "react";
import { getLocale } from "../core/i18n/locales";
import { t } from "../core/i18n/translate";
import { useAiSettings, type SettingsKit } from "./AiAssistantSection";
import { createProvider } from "./connection";
import "./messages";
import "./ai.css";
import {
  appLanguageName,
  CUSTOM_PRESET,
  fillPrompt,
  presetsOf,
  promptHasPlaceholder,
  taskPlaceholder,
  type AiSettings,
  type AiTask,
  type TaskKind,
} from "./tasks";

export const PLACEHOLDER_HINTS: Record<TaskKind, [string, string][]> = {
  summary: [
    ["{transcript}", "the whole transcript"],
    ["{language}", "the app language"],
    ["{speakers}", "the speaker names"],
  ],
  dictation: [
    ["{text}", "the dictated text"],
    ["{language}", "the app language"],
  ],
};

// The text with `insert` in place of the selection, and where the caret goes after it.
export function insertAtSelection(
  text: string,
  start: number,
  end: number,
  insert: string,
): { text: string; caret: number } {
  const a = Math.max(0, Math.min(start, text.length));
  const b = Math.max(a, Math.min(end, text.length));
  return { text: text.slice(0, a) + insert + text.slice(b), caret: a + insert.length };
}

export function placeholderError(task: TaskKind, prompt: string): string | null {
  return promptHasPlaceholder(task, prompt)
    ? null
    : t("The prompt needs {placeholder} somewhere, or the model never sees the text.", {
        placeholder: taskPlaceholder(task),
      });
}

// The preset choice and the prompt area with its placeholder buttons; shared with the one-off
// "Fine-tune summary…" dialog.
export function PromptEditor({
  task,
  value,
  onChange,
  rows,
  label,
}: {
  task: TaskKind;
  value: Pick<AiTask, "preset" | "prompt">;
  onChange: (next: Pick<AiTask, "preset" | "prompt">) => void;
  rows: number;
  label: string;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  const caret = useRef<number | null>(null);
  const id = useId();
  useLayoutEffect(() => {
    if (caret.current === null || !area.current) return;
    area.current.focus();
    area.current.setSelectionRange(caret.current, caret.current);
    caret.current = null;
  });
  const presets = presetsOf(task);
  const choose = (presetId: string) => {
    const p = presets.find((x) => x.id === presetId);
    if (p) onChange({ preset: p.id, prompt: p.prompt });
  };
  const insert = (placeholder: string) => {
    const el = area.current;
    const next = insertAtSelection(
      value.prompt,
      el?.selectionStart ?? value.prompt.length,
      el?.selectionEnd ?? value.prompt.length,
      placeholder,
    );
    caret.current = next.caret;
    onChange({ preset: CUSTOM_PRESET, prompt: next.text });
  };
  return (
    <>
      <div className="settings-row">
        <Text className="settings-row-label" id={id + "-from"}>
          {t("Start from")}
        </Text>
        <Chip.Group multiple={false} value={value.preset} onChange={(v) => typeof v === "string" && choose(v)}>
          <Group gap={6} role="radiogroup" aria-labelledby={id + "-from"}>
            {presets.map((p) => (
              <Chip key={p.id} value={p.id} size="sm" variant="outline">
                {t(p.label)}
              </Chip>
            ))}
            {value.preset === CUSTOM_PRESET && (
              <Chip value={CUSTOM_PRESET} size="sm" variant="outline" disabled>
                {t("Custom prompt")}
              </Chip>
            )}
          </Group>
        </Chip.Group>
      </div>
      <div className="settings-row">
        <label className="settings-row-label" htmlFor={id}>
          {label}
        </label>
        <Textarea
          id={id}
          ref={area}
          className="ai-prompt-area"
          rows={rows}
          spellCheck={false}
          dir="ltr"
          styles={{ input: { fontFamily: "var(--mantine-font-family-monospace)", fontSize: 13 } }}
          value={value.prompt}
          error={placeholderError(task, value.prompt)}
          onChange={(e) => onChange({ preset: CUSTOM_PRESET, prompt: e.currentTarget.value })}
        />
        <Group gap={6} mt={4}>
          {PLACEHOLDER_HINTS[task].map(([placeholder, hint]) => (
            <UnstyledButton
              key={placeholder}
              className="ai-placeholder"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => insert(placeholder)}
            >
              <code>{placeholder}</code>
              <Text span size="xs" c="dimmed">
                {t(hint)}
              </Text>
            </UnstyledButton>
          ))}
        </Group>
      </div>
    </>
  );
}

type TryResult = { ok: true; text: string } | { ok: false; message: string } | null;

function TryIt({ kit, settings }: { kit: SettingsKit; settings: AiSettings }) {
  const [sample, setSample] = useState(() =>
    t("so um i think we should uh move the meeting to thursday, does that work for everyone"),
  );
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<TryResult>(null);
  const prompt = settings.tasks.dictation.prompt;
  const id = useId();
  const run = async () => {
    setBusy(true);
    setResult(null);
    try {
      const language = appLanguageName(getLocale());
      const answer = await createProvider(settings.connection).ask(
        fillPrompt(prompt, { transcript: sample, text: sample, language }),
      );
      setResult({ ok: true, text: answer.trim() });
    } catch (error) {
      setResult({ ok: false, message: error instanceof Error ? error.message : String(error) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <kit.Group title={t("Try it")}>
      <div className="settings-row">
        <Textarea
          id={id}
          aria-label={t("Try it")}
          rows={2}
          value={sample}
          onChange={(e) => setSample(e.currentTarget.value)}
        />
        <Group mt={4}>
          <Button
            variant="default"
            size="compact-sm"
            loading={busy}
            disabled={!promptHasPlaceholder("dictation", prompt) || sample.trim() === ""}
            onClick={() => void run()}
          >
            {t("Try it")}
          </Button>
        </Group>
        {result?.ok === true && (
          <div className="ai-try-result" data-testid="ai-try-result">
            {result.text === "" ? (
              <Text c="dimmed">{t("The model answered nothing.")}</Text>
            ) : (
              <Text style={{ whiteSpace: "pre-wrap" }}>{result.text}</Text>
            )}
          </div>
        )}
        {result?.ok === false && (
          <Alert color="red" role="alert">
            <Text size="sm" style={{ wordBreak: "break-word" }}>
              {result.message}
            </Text>
          </Alert>
        )}
      </div>
    </kit.Group>
  );
}

export function AiPromptPage({ kit, task }: { kit: SettingsKit; task: TaskKind }) {
  const [settings, save] = useAiSettings();
  const value = settings.tasks[task];
  const update = (change: Partial<AiTask>) =>
    save({ ...settings, tasks: { ...settings.tasks, [task]: { ...value, ...change } } });
  const title = task === "summary" ? t("Summaries") : t("Clean up dictation");
  return (
    <>
      <kit.Group>
        <kit.SwitchRow
          label={title}
          description={
            task === "summary"
              ? t("Turn a finished transcript into a summary, notes, or a translation.")
              : t("Clean up punctuation and slips before the text is typed.")
          }
          checked={value.enabled}
          onChange={(on) => update({ enabled: on })}
        />
        <PromptEditor task={task} value={value} rows={10} label={t("Prompt")} onChange={update} />
      </kit.Group>
      {task === "dictation" && <TryIt kit={kit} settings={settings} />}
    </>
  );
}
