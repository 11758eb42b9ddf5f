/** Runs in the page: the layout problems it finds, as short texts. */
export function layoutProblems(): string[];
