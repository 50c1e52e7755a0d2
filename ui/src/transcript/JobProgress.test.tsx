import { act, render, screen } from "@testing-library/react";
import { DesignForTests } from "../core/design/DesignForTests";
import { resetLocaleForTests } from "../core/i18n/locales";
import { secondsLeftAt } from "../core/timeLeft";
import type { QueueJob } from "../queue/queue";
import { JobProgress } from "./JobProgress";

const job = (progress: number, status: QueueJob["status"] = "running"): QueueJob => ({
  id: "j1",
  name: "talk",
  path: "/a.wav",
  status,
  progress,
  segments: [],
});

beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("single-file progress", () => {
  it("shows the percent, then the time left once the file has moved", async () => {
    vi.setSystemTime(0);
    const { rerender } = render(
      <DesignForTests>
        <JobProgress job={job(10)} />
      </DesignForTests>,
    );
    expect(screen.getByTestId("job-progress").textContent).toBe("10%");
    // 10 % to 30 % in 60 s: 70 % more is 210 s, about 4 minutes.
    vi.setSystemTime(60_000);
    rerender(
      <DesignForTests>
        <JobProgress job={job(30)} />
      </DesignForTests>,
    );
    expect(screen.getByTestId("job-progress").textContent).toBe("30% · about 4 min left");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("30");
  });

  it.each([
    ["no progress yet", job(0)],
    ["a finished job", job(100, "done")],
  ])("%s shows no bar", (_why, j) => {
    render(
      <DesignForTests>
        <JobProgress job={j} />
      </DesignForTests>,
    );
    expect(screen.queryByTestId("job-progress")).toBeNull();
  });

  it("the estimate waits for the file to move and for a few seconds", () => {
    expect(secondsLeftAt(10, 10, 60_000)).toBeNull();
    expect(secondsLeftAt(10, 20, 1_000)).toBeNull();
    expect(secondsLeftAt(0, 50, 10_000)).toBe(10);
  });

  it("a second file starts its own measure", async () => {
    vi.setSystemTime(0);
    const { rerender } = render(
      <DesignForTests>
        <JobProgress job={job(50)} />
      </DesignForTests>,
    );
    vi.setSystemTime(100_000);
    await act(async () =>
      rerender(
        <DesignForTests>
          <JobProgress job={{ ...job(5), id: "j2" }} />
        </DesignForTests>,
      ),
    );
    expect(screen.getByTestId("job-progress").textContent).toBe("5%");
  });
});
