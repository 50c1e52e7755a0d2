// The main window's one SummaryService, made at mount and given to the transcript view's
// assistant pieces; apart from them so that the window's frame holds no Markdown renderer.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { getLocale } from "../core/i18n/locales";
import { t } from "../core/i18n/translate";
import { toast } from "../core/toast";
import { currentAiSettings } from "./aiSettings";
import "./messages";
import { SummaryService, type SummaryQueue } from "./summaryService";
import { appLanguageName } from "./tasks";

const ServiceContext = createContext<SummaryService | null>(null);

export function SummaryServiceProvider({ queue, children }: { queue: SummaryQueue; children: ReactNode }) {
  // Made in an effect, so that a mount run twice (strict mode) keeps a live service.
  const [service, setService] = useState<SummaryService | null>(null);
  useEffect(() => {
    const made = new SummaryService(queue, {
      settings: currentAiSettings,
      language: () => appLanguageName(getLocale()),
      speakerWord: () => t("Speaker"),
      notify: (_kind, message) => void toast.error(t(message)),
    });
    setService(made);
    return () => made.dispose();
  }, [queue]);
  return <ServiceContext.Provider value={service}>{children}</ServiceContext.Provider>;
}

export function useService(): SummaryService | null {
  return useContext(ServiceContext);
}
