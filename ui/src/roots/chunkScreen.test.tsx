import { act, render, screen } from "@testing-library/react";
import { Suspense } from "react";
import { chunkScreen } from "./chunkScreen";

const Page = ({ name }: { name: string }) => <p>page {name}</p>;

describe("chunkScreen", () => {
  it("renders a fetched screen in its first commit, without the fallback", async () => {
    const load = vi.fn(() => Promise.resolve(Page));
    const { Screen, fetch } = chunkScreen(load);
    await fetch();
    render(
      <Suspense fallback={<p>waiting</p>}>
        <Screen name="a" />
      </Suspense>,
    );
    expect(screen.getByText("page a")).toBeTruthy();
    expect(screen.queryByText("waiting")).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("suspends until a screen not yet fetched arrives, then keeps it mounted once fetched", async () => {
    let arrive: (c: typeof Page) => void = () => {};
    const { Screen, fetch } = chunkScreen(() => new Promise<typeof Page>((r) => (arrive = r)));
    const { rerender } = render(
      <Suspense fallback={<p>waiting</p>}>
        <Screen name="a" />
      </Suspense>,
    );
    expect(screen.getByText("waiting")).toBeTruthy();
    await act(async () => arrive(Page));
    expect(await screen.findByText("page a")).toBeTruthy();
    const shown = screen.getByText("page a");
    await fetch();
    rerender(
      <Suspense fallback={<p>waiting</p>}>
        <Screen name="b" />
      </Suspense>,
    );
    // The same element: the mount that began with the lazy component keeps it.
    expect(screen.getByText("page b")).toBe(shown);
  });

  it("fetches a screen again after a failed fetch", async () => {
    const load = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValueOnce(Page);
    const { fetch } = chunkScreen(load);
    await expect(fetch()).rejects.toThrow("offline");
    await expect(fetch()).resolves.toBe(Page);
    await fetch();
    expect(load).toHaveBeenCalledTimes(2);
  });
});
