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
});
