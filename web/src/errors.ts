// A failure of the page's own runtime shows its message; anything else (the
// program's commands fail with plain text) shows the operation's fixed text.
export function errorText(failure: unknown, fixedText: string): string {
  return failure instanceof Error ? failure.message : fixedText;
}

// One action of a view: its error banner is cleared first and, when the action fails, shows
// the failure as errorText words it. True when the action succeeded.
export async function attempt(
  setError: (text: string | null) => void,
  action: () => Promise<unknown>,
  fixedText: string,
): Promise<boolean> {
  setError(null);
  try {
    await action();
    return true;
  } catch (e) {
    setError(errorText(e, fixedText));
    return false;
  }
}
