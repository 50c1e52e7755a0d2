// The main window's one SummaryService, made at mount and given to the transcript view's
// assistant pieces; apart from them so that the window's frame holds no Markdown renderer.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { Slot, useSlot } from "../core/slot";
import { getLocale } from "../core/i18n/locales";
import { t } from "../core/i18n/translate";
import { toast } from "../core/toast";
import { currentAiSettings } from "./aiSettings";
import "./messages";
import { SummaryService, type SummaryQueue } from "./summaryService";
import { appLanguageName } from "./tasks";

const ServiceContext = createContext<Slot<SummaryService> | null>(null);

export function SummaryServiceProvider({ queue, children }: { queue: SummaryQueue; children: ReactNode }) {
  // Handed down in a slot: its arrival renders the assistant pieces alone.
  const [slot] = useState(() => new Slot<SummaryService>());
  // Made in an effect, so that a mount run twice (strict mode) keeps a live service.
  useEffect(() => {
    const made = new SummaryService(queue, {
      settings: currentAiSettings,
      language: () => appLanguageName(getLocale()),
      speakerWord: () => t("Speaker"),
      notify: (_kind, message) => void toast.error(t(message)),
    });
    slot.set(made);
    return () => {
      slot.set(null);
      made.dispose();
    };
  }, [queue, slot]);
  return <ServiceContext.Provider value={slot}>{children}</ServiceContext.Provider>;
}

export function useService(): SummaryService | null {
  return useSlot(useContext(ServiceContext));
}
