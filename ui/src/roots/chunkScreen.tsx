import { lazy, useState, type ComponentType } from "react";

// A screen in a chunk of its own, fetched after the first frame. Once the chunk is in, the screen
// renders at once: a lazy component suspends on its first render even then, and React holds back
// a suspended boundary's content until 300 ms after it showed the fallback, which the first open
// of the screen would wait out.
export function chunkScreen<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  // One fetch for the preload and the first render; a failed one is tried again by the next.
  let fetching: Promise<ComponentType<P>> | null = null;
  const fetch = () =>
    (fetching ??= load().then(
      (screen) => (loaded = screen),
      (e: unknown) => {
        fetching = null;
        throw e;
      },
    ));
  const Lazy = lazy(() => fetch().then((screen) => ({ default: screen })));
  const Later = Lazy as unknown as ComponentType<P>;
  function Screen(props: P) {
    // Chosen once per mount: switching from the lazy component to the loaded one would remount it.
    const [Ready] = useState(() => loaded);
    return Ready ? <Ready {...props} /> : <Later {...props} />;
  }
  return { Screen, fetch };
}
