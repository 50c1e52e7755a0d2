// The "Get models" page: the catalogue for one language, with install, use and cancel.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { emit, invokePlugin } from "../core/commands";
import { getLocale } from "../core/i18n/locales";
import { getSetting, setSetting, useSetting } from "../core/settings/store";
import { toast } from "../core/toast";
import { catalogLanguages, type Catalog, type CatalogModel } from "./catalog";
import { catalogView, formatModelSize, initialLanguage, isRtlLanguage, offeredModels } from "./getModels";
import {
  catalogDownloadState,
  installCatalogModel,
  installedFileOf,
  selectModel,
  subscribeCatalogDownload,
  type ModelFile,
} from "./installedModels";
import { mm } from "./messages";
import { currentBundledCatalog, modelServices, remoteCatalog } from "./services";
import { SettingKeys } from "../core/settings/keys";

export function useCatalogDownload() {
  return useSyncExternalStore(subscribeCatalogDownload, catalogDownloadState);
}

export async function runCatalogInstall(model: CatalogModel, onError: (text: string) => void): Promise<void> {
  try {
    const r = await installCatalogModel(model, modelServices());
    if (r.status === "offline") toast.error(mm("models_noConnection"));
    if (r.status === "installed") {
      const names = getSetting<Record<string, string>>(SettingKeys.modelDisplayNames, {}) ?? {};
      setSetting(SettingKeys.modelDisplayNames, { ...names, [r.path]: model.name });
      await selectModel(r.path, modelServices());
      toast.success(mm("models_installedToast", { name: model.name }));
    }
  } catch (error) {
    console.error("[models] install failed:", error);
    onError(String(error));
  }
}

function languageLabel(code: string, locale: string): string {
  try {
    return new Intl.DisplayNames([locale], { type: "language" }).of(code) ?? code;
  } catch {
    return code;
  }
}

export function GetModelsPage({ validFiles, onBack, onAddModel, onError }: {
  validFiles: ModelFile[];
  onBack: () => void;
  onAddModel: () => void;
  onError: (text: string) => void;
}) {
  const [catalog, setCatalog] = useState<Catalog>(currentBundledCatalog);
  const [choice, setChoice] = useState<string | null>(null);
  const [selected] = useSetting<string | null>(SettingKeys.modelPath, null);
  // Until the program's version is known, models that need a given version stay hidden.
  const [appVersion, setAppVersion] = useState("0");
  const download = useCatalogDownload();
  const locale = getLocale();

  useEffect(() => {
    let live = true;
    void remoteCatalog().then((remote) => live && remote && setCatalog(remote));
    void invokePlugin("app", "version")
      .then((v) => live && setAppVersion(v))
      .catch((e) => console.error("failed to read the program version:", e));
    return () => {
      live = false;
    };
  }, []);

  const languages = useMemo(() => catalogLanguages(catalog), [catalog]);
  const options = getSetting<{ lang?: string } | null>(SettingKeys.modelOptions, null);
  const language = initialLanguage(choice, options?.lang, getSetting(SettingKeys.displayLanguage, locale), languages);
  const view = catalogView(offeredModels(catalog.models, appVersion), language);
  const sortedLanguages = languages
    .map((code) => ({ code, label: languageLabel(code, locale) }))
    .sort((a, b) => a.label.localeCompare(b.label, locale));

  const row = (model: CatalogModel, recommended: boolean) => {
    const file = installedFileOf(model, catalog.models, validFiles);
    const inUse = !!file && file.path === selected;
    const running = download.active?.id === model.id;
    const descriptionLocale = model.description[locale] ? locale : "en-US";
    const details = [model.license, !file && model.size ? formatModelSize(model.size, locale) : null].filter(Boolean);
    return (
      <li key={model.id} className="catalog-model" data-model-id={model.id}>
        <div>
          <strong dir="ltr">{model.name}</strong>
          {recommended && <span className="badge"> {mm("models_recommended")}</span>}
          <p dir={isRtlLanguage(descriptionLocale) ? "rtl" : "ltr"}>{model.description[descriptionLocale]}</p>
          <p className="muted">
            {model.publisher.url ? (
              <a href={model.publisher.url} target="_blank" rel="noreferrer">{mm("models_by", { publisher: model.publisher.name })}</a>
            ) : (
              mm("models_by", { publisher: model.publisher.name })
            )}
            {details.map((d) => ` · ${d}`)}
            {file && !inUse && ` · ${mm("models_installed")}`}
          </p>
          {running && (
            <div className="progress" role="progressbar" aria-valuenow={Math.round(download.active?.progress ?? 0)}>
              {mm("models_downloadingModel")} {Math.round(download.active?.progress ?? 0)}%
            </div>
          )}
          {download.unverified === model.id && <p className="error-text">{mm("models_mismatch")}</p>}
        </div>
        {running ? (
          <button type="button" onClick={() => void emit("abort_download")}>{mm("models_cancel")}</button>
        ) : inUse ? (
          <button type="button" disabled>✓ {mm("models_inUse")}</button>
        ) : file ? (
          <button type="button" onClick={() => void selectModel(file.path, modelServices()).catch((e) => console.error(e))}>
            {mm("models_use")}
          </button>
        ) : (
          <button
            type="button"
            className={recommended ? "primary" : undefined}
            disabled={download.active !== null}
            onClick={() => void runCatalogInstall(model, onError)}
          >
            {download.unverified === model.id ? mm("models_tryAgain") : mm("models_install")}
          </button>
        )}
      </li>
    );
  };

  return (
    <section className="get-models">
      <button type="button" onClick={onBack}>← {mm("models_back")}</button>
      <h2>{mm("models_getModels")}</h2>
      <label>
        {mm("models_language")}
        <select value={language} onChange={(e) => setChoice(e.target.value)}>
          <option value="*">{mm("models_anyLanguage")}</option>
          {sortedLanguages.map((l) => (
            <option key={l.code} value={l.code}>{l.label}</option>
          ))}
        </select>
      </label>
      <ul>
        {view.recommended && row(view.recommended, true)}
        {view.own.map((m) => row(m, false))}
      </ul>
      {view.everyLanguage.length > 0 && (
        <>
          <h3>{mm("models_everyLanguage")}</h3>
          <ul>{view.everyLanguage.map((m) => row(m, false))}</ul>
        </>
      )}
      <p>
        {mm("models_ownModel")}{" "}
        <button type="button" className="link" onClick={onAddModel}>{mm("models_addModel")}</button>
      </p>
    </section>
  );
}
