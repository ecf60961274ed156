import { describe, expect, it } from 'vitest';
import { shownText } from '../../src/shown_text';

describe('shownText', () => {
  it.each([
    ['\u202Egpj.exe', '\\u202Egpj.exe'],
    ['\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee', '\\u202Aa\\u202Bb\\u202Cc\\u202Dd\\u202Ee'],
    ['\u2066a\u2067b\u2068c\u2069', '\\u2066a\\u2067b\\u2068c\\u2069'],
    ['/home/me/\u202E\u202Egpj.exe', '/home/me/\\u202E\\u202Egpj.exe'],
    // The three marks are direction controls too.
    ['a\u200Eb\u200Fc\u061Cd', 'a\\u200Eb\\u200Fc\\u061Cd'],
    ['/data/invoice\u061C_2024-12-31.csv', '/data/invoice\\u061C_2024-12-31.csv'],
    ['\u202Eptfs', '\\u202Eptfs'],
  ])('writes the direction controls of %j out as escapes', (text, shown) => {
    expect(shownText(text)).toBe(shown);
  });

  it.each([
    ['/home/u/rep\u200Bort.exe', '/home/u/rep\\u200Bort.exe'],
    ['/backup/rep\u200Fort\u00AD.exe', '/backup/rep\\u200Fort\\u00AD.exe'],
    ['a\u2060b\u2061c\u2064d', 'a\\u2060b\\u2061c\\u2064d'],
    ['\uFEFFreport', '\\uFEFFreport'],
    ['re\u180Eport', 're\\u180Eport'],
    ['a\u206Ab\u206Fc\u2065d', 'a\\u206Ab\\u206Fc\\u2065d'],
    ['\u3164\uFFA0\u115F\u1160', '\\u3164\\uFFA0\\u115F\\u1160'],
    ['a\u034Fb\u17B4c', 'a\\u034Fb\\u17B4c'],
    ['x\u{E0001}y\u{1D173}z\u{1BCA0}', 'x\\u{E0001}y\\u{1D173}z\\u{1BCA0}'],
  ])('writes the invisible characters of %j out as escapes', (text, shown) => {
    expect(shownText(text)).toBe(shown);
  });

  // The tags of "exe", U+E0065 U+E0078 U+E0065.
  const EXE_TAGS = '\u{E0065}\u{E0078}\u{E0065}';
  it.each([
    ['NUL', 'rep\0ort.exe', 'rep\\u0000ort.exe'],
    ['CR', 'line2\rline3', 'line2\\u000Dline3'],
    ['LF and TAB', 'a\nb\tc', 'a\\u000Ab\\u0009c'],
    ['the last C0 control and DEL', 'a\u001Fb\u007Fc', 'a\\u001Fb\\u007Fc'],
    ['C1 controls', 'a\u0080b\u0085c\u009Fd', 'a\\u0080b\\u0085c\\u009Fd'],
    ['the line and paragraph separators', 'a\u2028b\u2029c', 'a\\u2028b\\u2029c'],
    ['tags spelling a hidden extension', `report${EXE_TAGS}.pdf`, 'report\\u{E0065}\\u{E0078}\\u{E0065}.pdf'],
    ['the first and last tags alone', 'a\u{E0020}b\u{E007F}c', 'a\\u{E0020}b\\u{E007F}c'],
    ['tags after a black flag without their cancel tag', `🏴${EXE_TAGS}.pdf`, '🏴\\u{E0065}\\u{E0078}\\u{E0065}.pdf'],
    ['tags after a letter, ended by a cancel tag', `t\u{E0067}\u{E0062}\u{E007F}`, 't\\u{E0067}\\u{E0062}\\u{E007F}'],
    ['upper case tags after a black flag', '🏴\u{E0047}\u{E0042}\u{E0045}\u{E007F}', '🏴\\u{E0047}\\u{E0042}\\u{E0045}\\u{E007F}'],
    ['a cancel tag alone after a black flag', '🏴\u{E007F}', '🏴\\u{E007F}'],
    ['tags after a valid flag', `🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}${EXE_TAGS}`, '🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}\\u{E0065}\\u{E0078}\\u{E0065}'],
  ])('writes %s out as escapes', (_label, text, shown) => {
    expect(shownText(text)).toBe(shown);
  });

  it.each([
    ['an empty text', ''],
    ['a plain path', '/mnt/backup/photos 2026/a.jpg'],
    ['Hebrew letters', '/home/דנה/גיבוי יומי'],
    ['Arabic letters', '/بيانات/تقرير.pdf'],
    ['characters next to the controls', 'a\u2027b\u202Fc\u205Fd\u200Ae\u00A0f\u00A1g~h'],
    ['a black flag alone', 'done 🏴'],
    ['two subdivision flags', '🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}🏴\u{E0067}\u{E0062}\u{E0077}\u{E006C}\u{E0073}\u{E007F}'],
    ['characters beyond the first plane', 'photo 📷.jpg'],
    ['a backslash already written out', 'C:\\data\\u202E'],
    // Joiners, variation selectors and tags make emoji and scripts what they are.
    ['an emoji family joined by ZWJ', '👨\u200D👩\u200D👧'],
    ['a Persian word with ZWNJ', 'می\u200Cخواهم'],
    ['an emoji with its presentation selector', '❤\uFE0F'],
    ['a subdivision flag of tag characters', '🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}'],
    ['an ideograph variant', '葛\u{E0100}'],
    ['a Mongolian free variation selector', 'ᠠ\u180B'],
  ])('leaves %s as it is', (_label, text) => {
    expect(shownText(text)).toBe(text);
  });

  it.each([
    ['the Arabic number signs', 'a\u0600b\u0605c\u06DDd', 'a\\u0600b\\u0605c\\u06DDd'],
    ['the Arabic pound and piastre marks above', 'a\u0890b\u0891c\u08E2d', 'a\\u0890b\\u0891c\\u08E2d'],
    ['the interlinear annotation marks', 'rep\uFFF9ort\uFFFA.\uFFFBexe', 'rep\\uFFF9ort\\uFFFA.\\uFFFBexe'],
    ['the object replacement character', 'rep\uFFFCort.exe', 'rep\\uFFFCort.exe'],
    ['the Kaithi number signs', 'a\u{110BD}b\u{110CD}c', 'a\\u{110BD}b\\u{110CD}c'],
    ['the Syriac abbreviation mark', 'a\u070Fb', 'a\\u070Fb'],
    ['an Egyptian hieroglyph format control', 'a\u{13430}b', 'a\\u{13430}b'],
  ])('writes %s out as escapes', (_label, text, shown) => {
    expect(shownText(text)).toBe(shown);
  });
});

// Judged by the characters' properties, not by a list: every format character (Cf), every
// default-ignorable code point and U+FFFC, as this machine's Unicode data names them, is written
// out, except the joiners and the variation selectors, which text needs.
describe('shownText over every code point', () => {
  const drawsNothing = /^[\p{Cf}\p{Default_Ignorable_Code_Point}\uFFFC]$/u;
  const kept = /^[\u200C\u200D\p{Variation_Selector}]$/u;
  const escaped = (code: number) => (code > 0xffff ? `\\u{${code.toString(16).toUpperCase()}}` : `\\u${code.toString(16).toUpperCase().padStart(4, '0')}`);
  const codes: number[] = [];
  for (let code = 0; code <= 0x10ffff; code++) {
    if (code >= 0xd800 && code <= 0xdfff) continue;
    if (drawsNothing.test(String.fromCodePoint(code))) codes.push(code);
  }

  it('finds the classes in this machine\'s Unicode data', () => {
    expect(codes.length).toBeGreaterThan(4000);
  });

  it('writes out each one that text does not need, between letters, and keeps the rest', () => {
    const wrong: string[] = [];
    for (const code of codes) {
      const c = String.fromCodePoint(code);
      const want = kept.test(c) ? `a${c}b` : `a${escaped(code)}b`;
      if (shownText(`a${c}b`) !== want) wrong.push(code.toString(16).toUpperCase());
    }
    expect(wrong).toEqual([]);
  });
});

