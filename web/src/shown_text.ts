// Every text the page shows from a record, a reply or a message passes through
// shownText, so that no name can disguise itself as another.
//
// Direction controls (all of Unicode's Bidi_Control: the embeddings and
// overrides U+202A-U+202E, the isolates U+2066-U+2069, and the marks U+061C,
// U+200E, U+200F) turn or reorder the text around them: "\u202Egpj.exe" reads
// as "exe.jpg", "invoice\u061C_2024-12-31.csv" as "invoice31-12-2024_.csv".
//
// Invisible characters hide inside a name: "rep\u200Bort.exe" looks exactly
// like "report.exe". These are Unicode's default-ignorable characters (drawn
// as nothing when not supported): the soft hyphen, the zero-width space, the
// word joiner and the invisible operators, the Mongolian vowel separator, the
// byte order mark, the deprecated format controls, the Hangul fillers, the
// musical formatting controls and the code points set aside for more of them.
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

const DISGUISING = new RegExp(
  [
    FLAG,
    '\\u0000-\\u001F', // C0 controls, NUL, CR and LF among them
    '\\u007F-\\u009F', // DEL and the C1 controls
    '\\u2028\\u2029', // line and paragraph separators
    '\\u00AD', // soft hyphen
    '\\u034F', // combining grapheme joiner
    '\\u061C', // Arabic letter mark
    '\\u115F\\u1160', // Hangul choseong and jungseong fillers
    '\\u17B4\\u17B5', // Khmer inherent vowels
    '\\u180E', // Mongolian vowel separator
    '\\u200B', // zero-width space
    '\\u200E\\u200F', // left-to-right and right-to-left marks
    '\\u202A-\\u202E', // embeddings and overrides
    '\\u2060-\\u2064', // word joiner, invisible operators
    '\\u2065', // reserved among the invisible format controls
    '\\u2066-\\u2069', // isolates
    '\\u206A-\\u206F', // deprecated format controls
    '\\u3164', // Hangul filler
    '\\uFEFF', // byte order mark, zero-width no-break space
    '\\uFFA0', // halfwidth Hangul filler
    '\\uFFF0-\\uFFF8', // reserved default-ignorable
    '\\u{1BCA0}-\\u{1BCA3}', // shorthand format controls
    '\\u{1D173}-\\u{1D17A}', // musical formatting controls
    '\\u{E0000}-\\u{E00FF}', // tags outside a flag, the language tag and the reserved ones
    '\\u{E01F0}-\\u{E0FFF}', // reserved, after the variation selectors
  ]
    .map((range, i) => (i === 0 ? `(${range})` : `[${range}]`))
    .join('|'),
  'gu',
);

function escapeOf(c: string, flag?: string): string {
  if (flag !== undefined) return flag;
  const code = c.codePointAt(0) ?? 0;
  const hex = code.toString(16).toUpperCase();
  return code > 0xffff ? `\\u{${hex}}` : `\\u${hex.padStart(4, '0')}`;
}

// A name, path, protocol, status or message as the page shows it.
export function shownText(text: string): string {
  return text.replace(DISGUISING, escapeOf);
}
