// What jsdom lacks and Mantine's components ask for.
if (typeof window !== "undefined") {
  if (typeof window.matchMedia !== "function") {
    window.matchMedia = (query: string) =>
      ({
        matches: false,
        media: query,
        onchange: null,
        addEventListener: () => {},
        removeEventListener: () => {},
        addListener: () => {},
        removeListener: () => {},
        dispatchEvent: () => false,
      }) as MediaQueryList;
  }
  if (typeof window.ResizeObserver !== "function") {
    window.ResizeObserver = class {
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
  }
  if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
}
export {};

// Every component test renders inside the windows' theme, as the pages do.
vi.mock("@testing-library/react", async (importOriginal) => {
  const actual = await importOriginal<typeof import("@testing-library/react")>();
  const { createElement } = await import("react");
  const { DesignForTests } = await import("./core/design/DesignForTests");
  const { setDesignEnvForTests } = await import("./core/design/DesignProvider");
  setDesignEnvForTests("test");
  type Options = Parameters<typeof actual.render>[1];
  const render = (ui: Parameters<typeof actual.render>[0], options?: Options) => {
    const Outer = options?.wrapper;
    const wrapper = ({ children }: { children: React.ReactNode }) =>
      createElement(DesignForTests, null, Outer ? createElement(Outer, null, children) : children);
    return actual.render(ui, { ...options, wrapper } as Options);
  };
  return { ...actual, render };
});
