// Searchable language choice for `lang` of the model options.
import { useMemo, useState, type KeyboardEvent } from "react";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import { t } from "../core/i18n/translate";
import { SettingKeys } from "../core/settings/keys";
import { useSelectedModelMetadata } from "../core/modelMetadata";

interface Item {
  code: string;
  label: string;
  keywords: string;
}
interface Recent {
  code: string;
  ts: number;
}

const WEEK = 7 * 24 * 3600 * 1000;
const POPULAR = new Set(["english", "en", "hindi", "hi", "spanish", "es"]);

function displayNames(locale: string): Intl.DisplayNames | null {
  try {
    return new Intl.DisplayNames([locale], { type: "language" });
  } catch {
    return null;
  }
}

export function languageItems(codes: string[], detection: boolean, displayLocale: string): Item[] {
  const local = displayNames(displayLocale);
  const english = displayNames("en");
  const name = (names: Intl.DisplayNames | null, code: string) => {
    try {
      return names?.of(code) ?? code;
    } catch {
      return code;
    }
  };
  const items = codes
    .map((code) => ({ code, label: name(local, code), keywords: name(english, code).toLowerCase() }))
    .sort((a, b) => a.label.localeCompare(b.label));
  const auto = { code: "auto", label: t("Auto Detect").replace(/\s*\p{Extended_Pictographic}+$/u, ""), keywords: "auto detect" };
  return detection ? [auto, ...items] : items;
}

export function groupLanguages(items: Item[], query: string, recent: Recent[], now: number, displayLocale: string): { group?: string; items: Item[] }[] {
  const q = query.trim().toLowerCase();
  if (q) {
    const hits = items.filter((i) => i.label.toLowerCase().includes(q) || i.code.toLowerCase().includes(q) || i.keywords.includes(q));
    return [{ items: [...hits.filter((i) => i.code === "auto"), ...hits.filter((i) => i.code !== "auto")] }];
  }
  const byCode = new Map(items.map((i) => [i.code, i]));
  const used = new Set<string>();
  const groups: { group?: string; items: Item[] }[] = [];
  const auto = byCode.get("auto");
  if (auto) {
    groups.push({ items: [auto] });
    used.add("auto");
  }
  const recentItems = recent
    .filter((r) => now - r.ts <= WEEK)
    .sort((a, b) => b.ts - a.ts)
    .map((r) => byCode.get(r.code))
    .filter((i): i is Item => !!i && !used.has(i.code));
  recentItems.forEach((i) => used.add(i.code));
  if (recentItems.length) groups.push({ group: t("Recently Used"), items: recentItems });
  const own = (displayNames("en")?.of(displayLocale.split("-")[0]) ?? "").toLowerCase();
  const popular = items.filter((i) => !used.has(i.code) && (POPULAR.has(i.code.toLowerCase()) || POPULAR.has(i.keywords) || i.keywords === own));
  popular.forEach((i) => used.add(i.code));
  if (popular.length) groups.push({ group: t("Popular"), items: popular });
  const others = items.filter((i) => !used.has(i.code));
  if (others.length) groups.push({ group: t("Others"), items: others });
  return groups;
}

export function LanguagePicker() {
  const { services } = useSession();
  const options = useSettingValue<Record<string, unknown>>(services, SettingKeys.modelOptions, {});
  const recent = useSettingValue<Recent[]>(services, SettingKeys.recentLanguages, []);
  const caps = useSelectedModelMetadata()?.capabilities ?? null;
  const locale = document.documentElement.lang || navigator.language || "en";
  const items = useMemo(() => languageItems(caps?.languages ?? [], caps?.language_detection === true, locale), [caps, locale]);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState(0);
  const groups = groupLanguages(items, query, recent, Date.now(), locale);
  const flat = groups.flatMap((g) => g.items);
  const lang = typeof options.lang === "string" ? options.lang : undefined;
  const chosen = items.find((i) => i.code === lang);
  const shown = chosen ? chosen.label : t("Select Language");

  const close = () => {
    setOpen(false);
    setQuery("");
    setHighlight(0);
  };
  const pick = (code: string) => {
    void services.setSetting(SettingKeys.modelOptions, { ...options, lang: code });
    if (code !== "auto") {
      const next = [{ code, ts: Date.now() }, ...recent.filter((r) => r.code !== code)].slice(0, 5);
      void services.setSetting(SettingKeys.recentLanguages, next);
    }
    close();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      if (!open) setOpen(true);
      else setHighlight((h) => Math.min(flat.length - 1, h + 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => Math.max(0, h - 1));
    } else if (e.key === "Enter" && open) {
      e.preventDefault();
      const item = flat[highlight] ?? flat[0];
      if (item) pick(item.code);
    } else if ((e.key === "Escape" && open) || e.key === "Tab") {
      close();
    }
  };
  return (
    <div className="language-picker" onKeyDown={onKey}>
      <label>
        {t("Language")}
        <button type="button" aria-haspopup="listbox" aria-expanded={open} onClick={() => (open ? close() : setOpen(true))}>
          {shown}
        </button>
      </label>
      {open ? (
        <div className="popover">
          <input
            autoFocus
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setHighlight(0);
            }}
          />
          <ul role="listbox">
            {flat.length === 0 ? <li>{t("Select a model in Settings to get started")}</li> : null}
            {groups.map((g, gi) => (
              <li key={gi} role="presentation">
                {g.group ? <div className="group">{g.group}</div> : null}
                <ul>
                  {g.items.map((item) => (
                    <li
                      key={item.code}
                      role="option"
                      aria-selected={flat[highlight]?.code === item.code}
                      className={item.code === "auto" ? "emphasised" : undefined}
                      onMouseDown={(e) => {
                        e.preventDefault();
                        pick(item.code);
                      }}
                    >
                      {item.label}
                    </li>
                  ))}
                </ul>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
