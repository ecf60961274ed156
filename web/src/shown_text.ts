// Every text the page shows from a record, a reply or a message passes through
// shownText, so that no name can disguise itself as another.
//
// Direction controls (all of Unicode's Bidi_Control: the embeddings and
// overrides U+202A-U+202E, the isolates U+2066-U+2069, and the marks U+061C,
// U+200E, U+200F) turn or reorder the text around them: "\u202Egpj.exe" reads
// as "exe.jpg", "invoice\u061C_2024-12-31.csv" as "invoice31-12-2024_.csv".
//
// Invisible characters hide inside a name: "rep\u200Bort.exe" looks exactly
// like "report.exe", and so does "rep\uFFF9ort.exe". They are judged by their
// Unicode properties, as the engine's Unicode data names them, not by a list:
// every format character (general category Cf: the soft hyphen, the zero-width
// space, the word joiner, the Arabic number signs, the interlinear annotation
// marks, the Kaithi number signs, the byte order mark, the tags, ...), every
// default-ignorable code point (drawn as nothing when not supported: the
// Hangul fillers, the combining grapheme joiner, the code points set aside for
// more of them, ...) and the object replacement character U+FFFC.
//
// Controls draw nothing either, or break the line: NUL ("rep\0ort.exe" reads
// "report.exe"), CR ("line2\rline3" reads "line2line3"), every other C0 and
// C1 control, DEL, and the line and paragraph separators U+2028 and U+2029.
//
// Tag characters (U+E0020-U+E007F) draw nothing outside an emoji tag sequence:
// "report" followed by the tags of "exe" and then ".pdf" reads "report.pdf".
// They are escaped unless they make a subdivision flag: the black flag U+1F3F4,
// the tags of a subdivision code (a region of two letters or three digits and
// one to four letters or digits, lower case, as England's "gbeng") and the
// cancel tag U+E007F.
//
// Left as they are, because text needs them: the zero-width joiner and
// non-joiner (emoji sequences, Indic and Arabic scripts), the variation
// selectors (emoji and text presentation, ideograph variants, Mongolian forms)
// and the subdivision flags. Letters of right-to-left scripts order themselves
// and cannot turn Latin text around; they stay too.
//
// Each character escaped is written out as \uXXXX (\u{XXXXX} beyond the first
// plane), so the reader sees it is there and the text keeps its own order.
const TAG_LETTER = '[\\u{E0061}-\\u{E007A}]';
const TAG_DIGIT = '[\\u{E0030}-\\u{E0039}]';
const TAG_ALNUM = '[\\u{E0030}-\\u{E0039}\\u{E0061}-\\u{E007A}]';
// A subdivision flag, kept whole.
const FLAG = `\\u{1F3F4}(?:${TAG_LETTER}{2}|${TAG_DIGIT}{3})${TAG_ALNUM}{1,4}\\u{E007F}`;

// The direction controls (Bidi_Control) are format characters too.
const DISGUISING = new RegExp(`(${FLAG})|[\\p{Cc}\\p{Cf}\\p{Default_Ignorable_Code_Point}\\u2028\\u2029\\uFFFC]`, 'gu');
const KEPT = /^[\u200C\u200D\p{Variation_Selector}]$/u;

function escapeOf(c: string, flag?: string): string {
  if (flag !== undefined || KEPT.test(c)) return flag ?? c;
  const code = c.codePointAt(0) ?? 0;
  const hex = code.toString(16).toUpperCase();
  return code > 0xffff ? `\\u{${hex}}` : `\\u${hex.padStart(4, '0')}`;
}

// A name, path, protocol, status or message as the page shows it.
export function shownText(text: string): string {
  return text.replace(DISGUISING, escapeOf);
}
