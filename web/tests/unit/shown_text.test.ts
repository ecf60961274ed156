import { describe, expect, it } from 'vitest';
import { shownText } from '../../src/shown_text';

describe('shownText', () => {
  it.each([
    ['\u202Egpj.exe', '\\u202Egpj.exe'],
    ['\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee', '\\u202Aa\\u202Bb\\u202Cc\\u202Dd\\u202Ee'],
    ['\u2066a\u2067b\u2068c\u2069', '\\u2066a\\u2067b\\u2068c\\u2069'],
    ['/home/me/\u202E\u202Egpj.exe', '/home/me/\\u202E\\u202Egpj.exe'],
  ])('writes the direction controls of %j out as escapes', (text, shown) => {
    expect(shownText(text)).toBe(shown);
  });

  it.each([
    ['an empty text', ''],
    ['a plain path', '/mnt/backup/photos 2026/a.jpg'],
    ['Hebrew letters', '/home/דנה/גיבוי יומי'],
    ['Arabic letters', '/بيانات/تقرير.pdf'],
    ['marks that set no direction of their own', 'a\u200Eb\u200Fc\u061Cd'],
    ['characters next to the controls', 'a\u2029b\u202Fc\u2065d\u206Ae'],
    ['characters beyond the first plane', 'photo 📷.jpg'],
    ['a backslash already written out', 'C:\\data\\u202E'],
  ])('leaves %s as it is', (_label, text) => {
    expect(shownText(text)).toBe(text);
  });
});
