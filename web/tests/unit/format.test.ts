import { describe, expect, it } from 'vitest';
import { formatAge, formatBytes, formatDateTime, formatPercent } from '../../src/format';

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;
const TB = GB * 1024;

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1000, '1000 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [2048, '2 KB'],
    [1234567, '1.18 MB'],
    [MB - 1, '1024 KB'],
    [MB, '1 MB'],
    [1048576, '1 MB'],
    [GB, '1 GB'],
    [1.25 * GB, '1.25 GB'],
    [TB, '1 TB'],
    [TB * 1024, '1024 TB'],
    [TB * 1024 * 1024 * 3, '3145728 TB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%s bytes give %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('finds the unit at every exact power of 1024', () => {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    units.forEach((unit, i) => expect(formatBytes(1024 ** i)).toBe(`1 ${unit}`));
  });
});

describe('formatAge', () => {
  const now = new Date('2026-03-10T12:00:00Z');
  const before = (seconds: number) => new Date(now.getTime() - seconds * 1000).toISOString();

  it.each([
    ['in the future', before(-120), 'just now'],
    ['now', before(0), 'just now'],
    ['59 seconds', before(59), 'just now'],
    ['60 seconds', before(60), '1 minute ago'],
    ['119 seconds', before(119), '1 minute ago'],
    ['2 minutes', before(120), '2 minutes ago'],
    ['59 minutes', before(59 * 60 + 59), '59 minutes ago'],
    ['1 hour', before(3600), '1 hour ago'],
    ['2 hours', before(2 * 3600), '2 hours ago'],
    ['23 hours', before(23 * 3600 + 3599), '23 hours ago'],
    ['1 day', before(86400), '1 day ago'],
    ['29 days', before(29 * 86400), '29 days ago'],
  ])('%s ago gives %s', (_label, time, text) => {
    expect(formatAge(time, now)).toBe(text);
  });

  it('gives the locale date from 30 days on', () => {
    const time = before(30 * 86400);
    expect(formatAge(time, now)).toBe(new Date(time).toLocaleDateString());
  });

  it('reads RFC 3339 times with an offset and fractions', () => {
    expect(formatAge('2026-03-10T13:57:59.500000+02:00', now)).toBe('2 minutes ago');
  });

  it('shows a time it cannot read as it was sent', () => {
    expect(formatAge('not a time', now)).toBe('not a time');
    expect(formatDateTime('not a time')).toBe('not a time');
  });
});

describe('formatPercent', () => {
  it.each([
    [0, '0.0%'],
    [50, '50.0%'],
    [33.333, '33.3%'],
    [99.96, '100.0%'],
    [150, '150.0%'],
  ])('%s gives %s', (percent, text) => {
    expect(formatPercent(percent)).toBe(text);
  });
});
