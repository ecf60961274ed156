// The embeddings and overrides (U+202A-U+202E) and the isolates (U+2066-U+2069)
// turn the text after them around: in a name or a path from outside they let
// one name pose as another ("\u202Egpj.exe" reads as "exe.jpg"). The page
// writes each of them out as its escape, so the reader sees it is there and the
// text keeps its own order. Letters of right-to-left scripts are left as they
// are: they order themselves and cannot turn Latin text around.
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

// A name, path or message as the page shows it.
export function shownText(text: string): string {
  return text.replace(DIRECTION_CONTROLS, (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase()}`);
}
