// Work for once the next frame is drawn: a timer set in the frame's callback runs after its paint.
// The engine draws only when the page is idle, so work that would render the window again waits
// here rather than hold the first frame back. Answers a function that cancels it.
export function afterNextFrame(fn: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(fn, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
