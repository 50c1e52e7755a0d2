// The Settings dialog's sections, sub-pages and where a `scrollTo` opens it.

export type SectionId =
  | "general"
  | "privacy"
  | "transcription"
  | "models"
  | "tuning"
  | "recording"
  | "dictation"
  | "ai"
  | "phone"
  | "api"
  | "advanced";

export type SubPageKey =
  | "whisper-options"
  | "audio-processing"
  | "model-catalog"
  | "auto-export"
  | "phone-pairing"
  | "ai-summary"
  | "ai-dictation";

// In navigation order; `group` draws the separators.
export const SECTIONS: readonly { id: SectionId; group: 1 | 2 | 3 | 4 }[] = [
  { id: "general", group: 1 },
  { id: "privacy", group: 1 },
  { id: "transcription", group: 2 },
  { id: "models", group: 2 },
  { id: "tuning", group: 2 },
  { id: "recording", group: 3 },
  { id: "dictation", group: 3 },
  { id: "ai", group: 3 },
  { id: "phone", group: 3 },
  { id: "api", group: 4 },
  { id: "advanced", group: 4 },
];

export const SUB_PAGES: Readonly<Record<SubPageKey, SectionId>> = {
  "whisper-options": "tuning",
  "audio-processing": "tuning",
  "model-catalog": "models",
  "auto-export": "transcription",
  "phone-pairing": "phone",
  "ai-summary": "ai",
  "ai-dictation": "ai",
};

export interface SettingsPlace {
  section: SectionId;
  subPage: SubPageKey | null;
}

export function isSectionId(v: unknown): v is SectionId {
  return SECTIONS.some((s) => s.id === v);
}
export function isSubPageKey(v: unknown): v is SubPageKey {
  return typeof v === "string" && Object.prototype.hasOwnProperty.call(SUB_PAGES, v);
}

export function startingPlace(scrollTo: unknown): SettingsPlace {
  if (isSubPageKey(scrollTo)) return { section: SUB_PAGES[scrollTo], subPage: scrollTo };
  if (isSectionId(scrollTo)) return { section: scrollTo, subPage: null };
  return { section: "general", subPage: null };
}

export type NavAction = { type: "section"; id: SectionId } | { type: "open"; key: SubPageKey } | { type: "back" };

export function navigate(place: SettingsPlace, action: NavAction): SettingsPlace {
  switch (action.type) {
    case "section":
      return { section: action.id, subPage: null };
    case "open":
      return { section: SUB_PAGES[action.key], subPage: action.key };
    case "back":
      return { section: place.section, subPage: null };
  }
}
