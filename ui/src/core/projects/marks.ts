// Named marks of a project's open and of a search, read back by the front-end bench. Only the
// latest of each name is kept, so a long session never piles them up.
export function stepMark(name: string): void {
  performance.clearMarks(name);
  performance.mark(name);
}
