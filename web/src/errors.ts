// A failure of the page's own runtime shows its message; anything else (the
// program's commands fail with plain text) shows the operation's fixed text.
export function errorText(failure: unknown, fixedText: string): string {
  return failure instanceof Error ? failure.message : fixedText;
}
