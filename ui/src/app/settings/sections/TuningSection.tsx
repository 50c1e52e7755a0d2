// Settings > Tuning and its sub-pages "Whisper options" and "Audio processing".
import { Button, NativeSelect, Textarea, TextInput } from "@mantine/core";
import { invokePlugin } from "../../../core/commands";
import { useSelectedModelMetadata } from "../../../core/modelMetadata";
import { DEFAULT_MODEL_OPTIONS, MODEL_OPTION_RANGES, SettingKeys, threadsMax } from "../../../core/settings/keys";
import { useSetting } from "../../../core/settings/store";
import { toast } from "../../../core/toast";
import { switchHelperSetting, type HelperId } from "../../../models/installedModels";
import { m } from "../../../core/i18n/messages";
import { modelServices, speakersAvailable } from "../../../models/services";
import { useLoadingIndicator } from "../../frame/ToastHost";
import { NumberStepper } from "../NumberStepper";
import { st } from "../messages";
import type { SubPageKey } from "../navigation";
import { useSettingsViewModel } from "../settingsViewModel";
import {
  isWhisperCustomized,
  promptLeft,
  PROMPT_MAX_LENGTH,
  resetWhisperOptions,
  withOption,
  type StoredModelOptions,
} from "../whisperOptions";
import { ActionRow, FieldRow, SettingsGroup, SwitchRow } from "./rows";

function useModelOptions() {
  return useSetting<StoredModelOptions>(SettingKeys.modelOptions, { ...DEFAULT_MODEL_OPTIONS });
}

export function TuningSection({ open }: { open: (key: SubPageKey) => void }) {
  const [diarize] = useSetting<boolean>(SettingKeys.diarizeEnabled, false);
  const speakers = speakersAvailable();
  const [stable] = useSetting<boolean>(SettingKeys.stableTimestampsEnabled, false);
  const [options] = useModelOptions();
  const loading = useLoadingIndicator();
  const toggleHelper = (id: HelperId, on: boolean) =>
    void switchHelperSetting(
      id,
      on,
      modelServices(),
      {
        loading: (text) => {
          if (text !== null) loading.setMessage(text);
          loading.setProgress(null);
          loading.setOpen(text !== null);
        },
        success: (text) => void toast.success(text),
      },
      (text) => void toast.error(text),
    );
  return (
    <SettingsGroup>
      {speakers ? (
        <SwitchRow
          label={st("tuning_diarize")}
          description={[st("tuning_diarizeHint"), diarize === true && st("tuning_diarizeOn")]}
          checked={diarize === true}
          onChange={(on) => toggleHelper("diarize", on)}
        />
      ) : (
        <SwitchRow
          label={st("tuning_diarize")}
          description={m.speakersUnavailable()}
          checked={false}
          disabled
          onChange={() => {}}
        />
      )}
      <SwitchRow
        label={st("tuning_stable")}
        description={[st("tuning_stableHint"), stable === true && st("tuning_stableOn")]}
        checked={stable === true}
        onChange={(on) => toggleHelper("vad", on)}
      />
      <ActionRow
        label={st("sub_whisperOptions")}
        description={st("tuning_whisperHint")}
        badge={isWhisperCustomized(options) ? st("tuning_customized") : null}
        chevron
        onClick={() => open("whisper-options")}
      />
      <ActionRow
        label={st("sub_audioProcessing")}
        description={st("tuning_audioHint")}
        chevron
        onClick={() => open("audio-processing")}
      />
    </SettingsGroup>
  );
}

function notice(first: string, second: string): void {
  invokePlugin("dialog", "message", { message: first + "\n" + second, kind: "info" }).catch((e) =>
    console.error("failed to show the message:", e),
  );
}

const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export function WhisperOptionsPage() {
  const vm = useSettingsViewModel();
  const [options, setOptions] = useModelOptions();
  const caps = useSelectedModelMetadata()?.capabilities;
  const set = (key: string, value: unknown) => setOptions((current) => withOption(current, key, value));
  const prompt = typeof options.init_prompt === "string" ? options.init_prompt : "";
  const greedy = options.sampling_strategy === "greedy";
  const maxLen = num(options.max_sentence_len, 0);
  const threadsTop = Math.max(1, threadsMax(vm.logicalProcessors));

  return (
    <>
      <SettingsGroup>
        <SwitchRow
          label={st("whisper_translate")}
          description={[st("whisper_translateHint"), options.translate === true && st("whisper_translateOn")]}
          checked={options.translate === true}
          onChange={(on) => set("translate", on)}
        />
        <SwitchRow
          label={st("whisper_wordTimestamps")}
          description={st("whisper_wordTimestampsHint")}
          checked={options.word_timestamps === true}
          onChange={(on) => {
            if (on && maxLen === 0) notice(st("whisper_wordNeedsLength1"), st("whisper_wordNeedsLength2"));
            set("word_timestamps", on);
          }}
        />
        <FieldRow label={st("whisper_maxLen")} help={st("whisper_maxLenHint")} htmlFor="whisper-max-len">
          <NumberStepper
            id="whisper-max-len"
            label={st("whisper_maxLen")}
            value={maxLen}
            {...MODEL_OPTION_RANGES.max_sentence_len}
            onChange={(v) => {
              if (options.word_timestamps !== true)
                notice(st("whisper_maxLenNeedsWords1"), st("whisper_maxLenNeedsWords2"));
              set("max_sentence_len", v);
            }}
          />
        </FieldRow>
        <FieldRow
          label={st("whisper_prompt")}
          htmlFor="whisper-prompt"
          help={[
            st("whisper_promptHint"),
            prompt !== "" && `${promptLeft(prompt)} ${st("whisper_characters")} ${st("whisper_left").toLowerCase()}`,
            prompt !== "" && caps?.text_prompts === false && st("whisper_promptUnused"),
          ]}
        >
          <Textarea
            id="whisper-prompt"
            rows={4}
            value={prompt}
            placeholder={st("whisper_promptPlaceholder", {
              examples: ["Dividavido Zavozaduzo", "Kubernetes", "Whisper"].join(", "),
            })}
            onChange={(e) => set("init_prompt", e.currentTarget.value.slice(0, PROMPT_MAX_LENGTH))}
          />
        </FieldRow>
      </SettingsGroup>
      <SettingsGroup title={st("whisper_advanced")}>
        <FieldRow label={st("whisper_sampling")} help={st("whisper_samplingHint")} htmlFor="whisper-sampling">
          <NativeSelect
            id="whisper-sampling"
            value={greedy ? "greedy" : "beam search"}
            data={[
              { value: "beam search", label: st("whisper_beamSearch") },
              { value: "greedy", label: st("whisper_greedy") },
            ]}
            onChange={(e) => set("sampling_strategy", e.currentTarget.value)}
          />
        </FieldRow>
        {greedy ? (
          <FieldRow label={st("whisper_bestOf")} help={st("whisper_bestOfHint")} htmlFor="whisper-best-of">
            <NumberStepper
              id="whisper-best-of"
              label={st("whisper_bestOf")}
              value={num(options.best_of, 5)}
              {...MODEL_OPTION_RANGES.best_of}
              onChange={(v) => set("best_of", v)}
            />
          </FieldRow>
        ) : (
          <FieldRow label={st("whisper_beamSize")} help={st("whisper_beamSizeHint")} htmlFor="whisper-beam-size">
            <NumberStepper
              id="whisper-beam-size"
              label={st("whisper_beamSize")}
              value={num(options.beam_size, 5)}
              {...MODEL_OPTION_RANGES.beam_size}
              onChange={(v) => set("beam_size", v)}
            />
          </FieldRow>
        )}
        <FieldRow label={st("whisper_temperature")} help={st("whisper_temperatureHint")} htmlFor="whisper-temperature">
          <NumberStepper
            id="whisper-temperature"
            label={st("whisper_temperature")}
            value={num(options.temperature, 0)}
            {...MODEL_OPTION_RANGES.temperature}
            onChange={(v) => set("temperature", v)}
          />
        </FieldRow>
        <FieldRow label={st("whisper_maxContext")} help={st("whisper_maxContextHint")} htmlFor="whisper-max-context">
          <NumberStepper
            id="whisper-max-context"
            label={st("whisper_maxContext")}
            value={num(options.max_text_ctx, 0)}
            {...MODEL_OPTION_RANGES.max_text_ctx}
            onChange={(v) => set("max_text_ctx", v)}
          />
        </FieldRow>
        <FieldRow label={st("whisper_threads")} help={st("whisper_threadsHint")} htmlFor="whisper-threads">
          <NumberStepper
            id="whisper-threads"
            label={st("whisper_threads")}
            value={num(options.n_threads, 1)}
            min={1}
            max={threadsTop}
            onChange={(v) => set("n_threads", v)}
          />
        </FieldRow>
      </SettingsGroup>
      <Button variant="default" onClick={() => setOptions((current) => resetWhisperOptions(current))}>
        {st("whisper_reset")}
      </Button>
    </>
  );
}

interface FfmpegOptions {
  normalize_loudness: boolean;
  custom_command: string | null;
}

export function AudioProcessingPage() {
  const [raw, setRaw] = useSetting<Partial<FfmpegOptions> | null>(SettingKeys.ffmpegOptions, {
    normalize_loudness: false,
    custom_command: null,
  });
  const o: FfmpegOptions = {
    normalize_loudness: raw?.normalize_loudness === true,
    custom_command: typeof raw?.custom_command === "string" ? raw.custom_command : null,
  };
  const mono = { fontFamily: "var(--mantine-font-family-monospace)" };
  return (
    <>
      <SettingsGroup>
        <SwitchRow
          label={st("audio_normalize")}
          description={st("audio_normalizeHint")}
          checked={o.normalize_loudness}
          onChange={(on) => setRaw({ ...o, normalize_loudness: on })}
        />
        <FieldRow
          label={st("audio_custom")}
          htmlFor="audio-custom"
          help={
            <code dir="ltr" style={mono}>
              {"ffmpeg -i "}
              <b>{"{input}"}</b>
              {" -ar 16000 -ac 1 -c:a pcm_s16le "}
              <b>{"{custom_command}"}</b>
              {" -hide_banner -y -loglevel error"}
            </code>
          }
        >
          <TextInput
            id="audio-custom"
            dir="ltr"
            styles={{ input: mono }}
            value={o.custom_command ?? ""}
            placeholder={o.normalize_loudness ? "-af loudnorm=I=-16:TP=-1.5:LRA=11" : "-af ..."}
            onChange={(e) =>
              setRaw({ ...o, custom_command: e.currentTarget.value === "" ? null : e.currentTarget.value })
            }
          />
        </FieldRow>
      </SettingsGroup>
      <Button variant="default" onClick={() => setRaw({ normalize_loudness: false, custom_command: null })}>
        {st("audio_reset")}
      </Button>
    </>
  );
}
