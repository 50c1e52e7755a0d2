// The running file's progress under the title: a bar with the percent and the time left, measured
// from the progress this file has made since it started.
import { Text } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { ProgressBar } from "../core/design/ProgressBar";
import { t } from "../core/i18n/translate";
import { secondsLeftAt, timeLeftText } from "../core/timeLeft";
import type { QueueJob } from "../queue/queue";

export function JobProgress({ job }: { job: QueueJob }) {
  const start = useRef<{ id: string; at: number; progress: number } | null>(null);
  const [, setTick] = useState(0);
  const progress = job.status === "running" ? (job.progress ?? 0) : null;
  if (progress !== null && (start.current?.id !== job.id || progress < start.current.progress)) {
    start.current = { id: job.id, at: Date.now(), progress };
  }
  // The estimate moves on between progress events too.
  const running = progress !== null;
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [running]);
  if (progress === null || progress <= 0) return null;
  const s = start.current!;
  const left = timeLeftText(secondsLeftAt(s.progress, progress, Math.max(0, Date.now() - s.at)));
  const pct = `${Math.round(progress)}%`;
  return (
    <div className="job-progress" role="status" data-testid="job-progress">
      <ProgressBar value={progress} label={t("Transcribing…")} size={8} />
      <Text size="sm" c="dimmed" className="job-progress-text">
        {left ? `${pct} · ${left}` : pct}
      </Text>
    </div>
  );
}
