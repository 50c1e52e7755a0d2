// A progress bar of the theme: a real progressbar with a visible track, never thinner than 6 px.
import { Progress } from "@mantine/core";

export function ProgressBar({
  value,
  label,
  size = 6,
  animated = false,
}: {
  value: number | null;
  label: string;
  size?: number;
  animated?: boolean;
}) {
  const known = value !== null && Number.isFinite(value);
  const pct = known ? Math.min(100, Math.max(0, value)) : 100;
  return (
    <Progress
      className="dz-progress"
      value={pct}
      size={Math.max(6, size)}
      radius="xl"
      animated={animated || !known}
      striped={!known}
      aria-label={label}
      transitionDuration={200}
    />
  );
}
