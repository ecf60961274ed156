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

  it.each([
    ['an empty text', ''],
    ['a plain path', '/mnt/backup/photos 2026/a.jpg'],
    ['Hebrew letters', '/home/דנה/גיבוי יומי'],
    ['Arabic letters', '/بيانات/تقرير.pdf'],
    ['characters next to the controls', 'a\u2029b\u202Fc\u205Fd\u200Ae'],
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
