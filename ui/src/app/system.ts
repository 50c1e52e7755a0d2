// Facts about the machine that the page takes from the backend. The logical processor count comes
// from the "os" plugin: the web view's navigator.hardwareConcurrency is capped at 8.
import { useEffect, useState } from "react";
import { invokePlugin } from "../core/commands";
import { threadsMax } from "../core/settings/keys";

let processors: Promise<number | null> | null = null;

export function logicalProcessorCount(): Promise<number | null> {
  if (!processors) {
    processors = invokePlugin("os", "logical_processor_count").then(
      (n) => (typeof n === "number" && n >= 1 ? n : null),
      (e) => {
        console.error("failed to read the processor count:", e);
        processors = null;
        return null;
      },
    );
  }
  return processors;
}

// The upper end of the `n_threads` option.
export function useThreadsMax(): number {
  const [max, setMax] = useState(8);
  useEffect(() => {
    let live = true;
    void logicalProcessorCount().then((n) => live && setMax(threadsMax(n)));
    return () => {
      live = false;
    };
  }, []);
  return max;
}

// Tests only.
export function resetSystemForTests(): void {
  processors = null;
}
