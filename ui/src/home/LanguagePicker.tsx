// Searchable language choice for `lang` of the model options.
import { useEffect, useMemo, useRef, useState } from "react";
import { Combobox, InputBase, ScrollArea, useCombobox } from "@mantine/core";
import { IconCheck, IconLanguage, IconSearch } from "@tabler/icons-react";
import { Icon } from "../core/design/Icon";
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

// At most about eight rows of the list, so it stays inside a 620-px window below the bar.
const LIST_HEIGHT = 260;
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
  const auto = {
    code: "auto",
    label: t("Auto Detect").replace(/\s*\p{Extended_Pictographic}+$/u, ""),
    keywords: "auto detect",
  };
  return detection ? [auto, ...items] : items;
}

export function groupLanguages(
  items: Item[],
  query: string,
  recent: Recent[],
  now: number,
  displayLocale: string,
): { group?: string; items: Item[] }[] {
  const q = query.trim().toLowerCase();
  if (q) {
    const hits = items.filter(
      (i) => i.label.toLowerCase().includes(q) || i.code.toLowerCase().includes(q) || i.keywords.includes(q),
    );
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
  const popular = items.filter(
    (i) => !used.has(i.code) && (POPULAR.has(i.code.toLowerCase()) || POPULAR.has(i.keywords) || i.keywords === own),
  );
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
  const items = useMemo(
    () => languageItems(caps?.languages ?? [], caps?.language_detection === true, locale),
    [caps, locale],
  );
  const [query, setQuery] = useState("");
  // The store focuses the search once, on a 0-ms timer; on a busy machine the kept list can still be
  // hidden then, waiting for its position, and the focus is lost. Tried again each frame until it takes.
  const open = useRef(false);
  const focusSearch = () => {
    let frames = 0;
    const attempt = () => {
      const field = store.searchRef.current;
      if (!open.current || !field) return;
      field.focus();
      if (document.activeElement !== field && ++frames < 60) requestAnimationFrame(attempt);
    };
    requestAnimationFrame(attempt);
  };
  const store = useCombobox({
    onDropdownOpen: () => {
      open.current = true;
      store.focusSearchInput();
      focusSearch();
    },
    onDropdownClose: () => {
      open.current = false;
      setQuery("");
      store.resetSelectedOption();
      store.focusTarget();
    },
  });
  // The list is kept in the page once it was first wanted (a pointer over the picker, or its focus):
  // kept from the start, it is placed in a portal and positioned before the window's first frame.
  const [wanted, setWanted] = useState(false);
  const want = () => setWanted(true);
  const groups = groupLanguages(items, query, recent, Date.now(), locale);
  const lang = typeof options.lang === "string" ? options.lang : undefined;
  const chosen = items.find((i) => i.code === lang);
  const shown = chosen ? chosen.label : t("Select Language");
  // The highlight goes back to the first item whenever the list opens or its query changes.
  useEffect(() => {
    if (store.dropdownOpened) store.selectFirstOption();
  }, [query, store.dropdownOpened]); // eslint-disable-line react-hooks/exhaustive-deps

  const pick = (code: string) => {
    void services.setSetting(SettingKeys.modelOptions, { ...options, lang: code });
    if (code !== "auto") {
      const next = [{ code, ts: Date.now() }, ...recent.filter((r) => r.code !== code)].slice(0, 5);
      void services.setSetting(SettingKeys.recentLanguages, next);
    }
    store.closeDropdown();
  };
  const option = (item: Item) => (
    <Combobox.Option
      key={item.code}
      value={item.code}
      active={item.code === lang}
      className={item.code === "auto" ? "emphasised" : undefined}
    >
      <span className="language-option">
        <span className="language-option-label">{item.label}</span>
        {item.code === lang ? <Icon icon={IconCheck} size={14} /> : null}
      </span>
    </Combobox.Option>
  );
  return (
    <div className="language-picker" onPointerEnter={want} onFocusCapture={want}>
      <Combobox
        store={store}
        keepMounted={wanted}
        onOptionSubmit={pick}
        position="bottom-start"
        width={280}
        shadow="md"
        middlewares={{ flip: true, shift: true, size: true }}
      >
        <Combobox.Target targetType="button">
          <InputBase
            component="button"
            type="button"
            label={t("Language")}
            pointer
            leftSection={<Icon icon={IconLanguage} size={16} />}
            rightSection={<Combobox.Chevron />}
            rightSectionPointerEvents="none"
            onClick={() => store.toggleDropdown()}
            onKeyDown={(e) => {
              if (e.key === "Tab") store.closeDropdown();
            }}
            className="language-target"
          >
            <span className="language-value">{shown}</span>
          </InputBase>
        </Combobox.Target>
        <Combobox.Dropdown className="language-options">
          <Combobox.Search
            value={query}
            onChange={(e) => setQuery(e.currentTarget.value)}
            placeholder={t("Search languages")}
            aria-label={t("Search languages")}
            leftSection={<Icon icon={IconSearch} size={14} />}
            onKeyDown={(e) => {
              if (e.key === "Tab") store.closeDropdown();
            }}
          />
          <Combobox.Options>
            <ScrollArea.Autosize mah={LIST_HEIGHT} type="auto" offsetScrollbars="y">
              {items.length === 0 ? (
                <Combobox.Empty>{t("Select a model in Settings to get started")}</Combobox.Empty>
              ) : null}
              {groups.map((g, gi) =>
                g.group ? (
                  <Combobox.Group key={gi} label={g.group}>
                    {g.items.map(option)}
                  </Combobox.Group>
                ) : (
                  g.items.map(option)
                ),
              )}
            </ScrollArea.Autosize>
          </Combobox.Options>
        </Combobox.Dropdown>
      </Combobox>
    </div>
  );
}
