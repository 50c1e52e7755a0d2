import { describe, expect, it } from "vitest";
import { bundledCatalog } from "./bundledCatalog";
import { catalogLanguages } from "./catalog";
import { catalogView, formatModelSize, initialLanguage, languageCode, offeredModels } from "./getModels";
import { DEFAULT_MODEL_HOSTS } from "./hosts";

const catalog = bundledCatalog(DEFAULT_MODEL_HOSTS);
const languages = catalogLanguages(catalog);

describe("Get models page", () => {
  it.each([
    ["pt-BR", "pt"],
    [" IW ", "he"],
    ["nb_NO", "no"],
    ["German", "de"],
    ["Norwegian (Bokmål)", "no"],
    ["Klingon", undefined],
    ["auto", undefined],
    ["", undefined],
    ["tr-TR", "tr"],
  ])("language code of %j", (value, code) => {
    expect(languageCode(value)).toBe(code);
  });

  it.each([
    ["a stored choice wins", "sv", "en", "en-US", "sv"],
    ["Turkish display, auto transcription: tr is listed", null, "auto", "tr-TR", "tr"],
    ["a language no model lists gives every language", null, "auto", "ja-JP", "ja"],
    ["transcription language first", null, "Swedish", "es-ES", "sv"],
    ["nothing fits", null, "auto", "xx", "*"],
  ])("%s", (_why, choice, lang, display, expected) => {
    expect(initialLanguage(choice, lang, display, languages)).toBe(expected);
  });

  it("starts on Any language when no model lists the display language", () => {
    expect(initialLanguage(null, "auto", "tr-TR", ["sv", "no"])).toBe("*");
  });

  it.each([
    ["*", "whisper-large-v3-turbo", ["whisper-tiny"], []],
    [
      "he",
      "whisper-large-v3-turbo-he",
      ["nemotron-3.5-asr-streaming-0.6b"],
      ["whisper-large-v3-turbo", "whisper-tiny"],
    ],
    [
      "sk",
      "whisper-large-v3-turbo",
      ["zipformer2-66m-streaming-sk", "parakeet-tdt-0.6b-v3", "vasteleet-0.6b", "nemotron-3.5-asr-streaming-0.6b"],
      ["whisper-tiny"],
    ],
  ])("view for %s", (lang, recommended, own, every) => {
    const v = catalogView(catalog.models, lang);
    expect(v.recommended?.id).toBe(recommended);
    expect(v.own.map((m) => m.id)).toEqual(own);
    expect(v.everyLanguage.map((m) => m.id)).toEqual(every);
  });

  it("hides models that need a newer program", () => {
    expect(offeredModels(catalog.models, "1.2.0").some((m) => m.id === "vasteleet-0.6b")).toBe(false);
    expect(offeredModels(catalog.models, "1.2.1").some((m) => m.id === "vasteleet-0.6b")).toBe(true);
  });

  it.each([
    [1624555275, "1.6 GB"],
    [1e9, "1 GB"],
    [77691713, "78 MB"],
    [100, "1 MB"],
  ])("size %d", (bytes, text) => {
    expect(formatModelSize(bytes, "en-US")).toBe(text);
  });
});
