// The age of a recent transcript: "just now", "{minutes}m ago", ... or a short date.
import { getLocale } from "./locales";
import { t } from "./messages";

export function relativeTime(createdAt: Date | number, now: Date = new Date()): string {
  const time = createdAt instanceof Date ? createdAt.getTime() : createdAt;
  if (!Number.isFinite(time) || time === 0) return "";
  const minutes = Math.floor((now.getTime() - time) / 60000);
  if (minutes < 1) return t("justNow");
  if (minutes < 60) return t("minutesAgo", { minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("hoursAgo", { hours });
  const days = Math.floor(hours / 24);
  if (days < 7) return t("daysAgo", { days });
  const date = new Date(time);
  // The display language, like every other text of the list (the web view's own locale put
  // English dates into an Arabic sidebar).
  return date.toLocaleDateString(getLocale(), {
    month: "short",
    day: "numeric",
    ...(date.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}),
  });
}
