// Why a job failed, above its transcript: the plain sentence, the raw text folded under "Details".
import { Alert, Stack, Text, useDirection } from "@mantine/core";
import { IconAlertTriangle } from "@tabler/icons-react";
import { Icon } from "../core/design/Icon";
import { FailureDetails } from "../core/design/FailureDetails";
import { explainFailure } from "../core/failures";
import type { QueueJob } from "../queue/queue";

export function JobFailureNote({ job }: { job: QueueJob }) {
  // The transcript box takes the transcript's direction; the note is the page's words.
  const { dir } = useDirection();
  if (job.status !== "error" || !job.error) return null;
  const known = explainFailure(job.error, job.errorCode);
  if (!known) {
    return (
      <p role="alert" className="job-error">
        {job.error}
      </p>
    );
  }
  return (
    <Alert
      dir={dir}
      role="alert"
      className="job-failure"
      color="orange"
      variant="light"
      radius="md"
      icon={<Icon icon={IconAlertTriangle} size={18} />}
      title={known.title}
    >
      <Stack gap="xs">
        <Text size="sm">{known.sentence}</Text>
        <FailureDetails log={known.details} />
      </Stack>
    </Alert>
  );
}

// The job list's short line for a failed job.
export function jobFailureLine(job: QueueJob): string | null {
  return job.error ? (explainFailure(job.error, job.errorCode)?.title ?? null) : null;
}
