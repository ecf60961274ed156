import { describe, expect, it } from 'vitest';
import { ProgressFeed, filterTransfers, shownTransfers, sortTransfers, timeValue, type FilterKey, type SortKey } from '../../src/transfers_data';
import type { TransferRecord, TransferStatus } from '../../src/types';

function record(id: string, status: TransferStatus, protocol: string, created_at: string): TransferRecord {
  return {
    id,
    source: `/src/${id}`,
    destination: `/dst/${id}`,
    protocol,
    status,
    bytes_total: null,
    bytes_transferred: null,
    created_at,
    started_at: null,
    completed_at: null,
    error_message: null,
    checksum: null,
    retry_count: 0,
    encryption_enabled: false,
    max_bandwidth_mbps: 0,
    chunk_size: 10485760,
    checkpoint_offset: null,
  };
}

const list = [
  record('a', 'running', 'sftp', '2026-03-01T10:00:00Z'),
  record('b', 'completed', 'local', '2026-03-03T10:00:00+00:00'),
  // Later in time than 'b' although its text sorts before it.
  record('c', 'queued', 'ftp', '2026-03-03T11:30:00+01:00'),
  record('d', 'deadletter', 'ftps', '2026-03-02T10:00:00Z'),
  record('e', 'failed', 'local', '2026-03-03T10:45:00Z'),
];
const ids = (l: TransferRecord[]) => l.map((t) => t.id);

describe('sortTransfers', () => {
  it.each([
    ['date', ['e', 'c', 'b', 'd', 'a']],
    ['status', ['b', 'd', 'e', 'c', 'a']],
    ['protocol', ['c', 'd', 'b', 'e', 'a']],
  ] as const)('by %s', (key, expected) => {
    expect(ids(sortTransfers(list, key))).toEqual(expected);
  });

  it('sorts a copy and leaves the list as it was', () => {
    const before = ids(list);
    sortTransfers(list, 'status');
    expect(ids(list)).toEqual(before);
  });
});

describe('filterTransfers', () => {
  it.each([
    ['all', ['a', 'b', 'c', 'd', 'e']],
    ['queued', ['c']],
    ['running', ['a']],
    ['paused', []],
    ['completed', ['b']],
    ['failed', ['e']],
  ] as Array<[FilterKey, string[]]>)('%s keeps %j', (key, expected) => {
    expect(ids(filterTransfers(list, key))).toEqual(expected);
  });
});

describe('shownTransfers', () => {
  it.each([
    ['all', 'date', ['e', 'c', 'b', 'd', 'a']],
    ['completed', 'date', ['b']],
    ['failed', 'status', ['e']],
  ] as Array<[FilterKey, SortKey, string[]]>)('%s by %s is the filter of the sorted list', (filter, sort, expected) => {
    expect(ids(shownTransfers(list, sort, filter))).toEqual(expected);
    expect(ids(shownTransfers(list, sort, filter))).toEqual(ids(filterTransfers(sortTransfers(list, sort), filter)));
  });
});

describe('ProgressFeed', () => {
  const a = list[0]!;
  const b = list[1]!;

  it('moves the byte counts of the record and keeps its status', () => {
    const feed = new ProgressFeed();
    feed.take({ id: 'a', bytes_transferred: 2048, bytes_total: 4096, percent: 50, status: 'completed' });
    const shown = feed.shown(a);
    expect(shown.bytes_transferred).toBe(2048);
    expect(shown.bytes_total).toBe(4096);
    expect(shown.status).toBe('running');
    expect(feed.progress('a')?.percent).toBe(50);
    expect(feed.shown(b)).toBe(b);
  });

  it('takes an absent total as absent', () => {
    const feed = new ProgressFeed();
    feed.take({ id: 'a', bytes_transferred: 10, bytes_total: null, percent: 0, status: 'running' });
    expect(feed.shown(a).bytes_total).toBeNull();
  });

  it('tells only the watchers of the payload\'s transfer, until they stop watching', () => {
    const feed = new ProgressFeed();
    const told: string[] = [];
    const stopA = feed.watch('a', () => told.push('a'));
    feed.watch('b', () => told.push('b'));
    feed.take({ id: 'a', bytes_transferred: 1, bytes_total: 2, percent: 50, status: 'running' });
    feed.take({ id: 'zz', bytes_transferred: 1, bytes_total: 2, percent: 50, status: 'running' });
    stopA();
    feed.take({ id: 'a', bytes_transferred: 2, bytes_total: 2, percent: 100, status: 'running' });
    expect(told).toEqual(['a']);
  });

  it('gives the records of a new load their own byte counts and keeps the percentages', () => {
    const feed = new ProgressFeed();
    feed.take({ id: 'a', bytes_transferred: 2048, bytes_total: 4096, percent: 50, status: 'running' });
    feed.listLoaded();
    expect(feed.shown(a)).toBe(a);
    expect(feed.progress('a')?.percent).toBe(50);
  });
});

// The program orders the list by the same value (its kestrin_time_value), so that the rows it
// sends first are the first rows of the view.
describe('timeValue', () => {
  it.each([
    ['2026-12-01T10:00:00+00:00', Date.UTC(2026, 11, 1, 10)],
    ['2026-11-30T23:00:00-23:00', Date.UTC(2026, 11, 1, 22)],
    ['2026-12-02T01:00:00+14:00', Date.UTC(2026, 11, 1, 11)],
    ['2026-12-01t12:00:00.5z', Date.UTC(2026, 11, 1, 12, 0, 0, 500)],
    ['2026-12-01 12:00:00.123456789+00:00', Date.UTC(2026, 11, 1, 12, 0, 0, 123)],
    ['2026-12-01T11:30:00.0009+00:00', Date.UTC(2026, 11, 1, 11, 30)],
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['1969-12-31T23:59:59.999Z', -1],
    ['0001-01-01T00:00:00Z', -62135596800000],
    ['2026-06-30T23:59:60Z', Date.UTC(2026, 6, 1)],
  ])('%s is %d', (text, value) => {
    expect(timeValue(text)).toBe(value);
  });

  it.each([
    'not a time',
    '',
    '2026-12-31 10:00:00',
    '2026-12-31T10:00Z',
    '2026-02-29T00:00:00Z',
    '2026-13-01T00:00:00Z',
    '2026-12-01T24:00:00Z',
    '2026-12-01T10:00:00.Z',
    '2026-12-01T10:00:00+0100',
    '2026-12-01T10:00:00Z ',
    '+2026-12-01T10:00:00Z',
  ])('%j cannot be read and sorts last', (text) => {
    expect(timeValue(text)).toBe(Number.NEGATIVE_INFINITY);
  });

  it('orders the rows as the program does', () => {
    // The program's order of these rows (its list test): by time value, then by text, the
    // unreadable last in the order they came.
    const rows = [
      record('minus-23', 'completed', 'local', '2026-11-30T23:00:00-23:00'),
      record('z-12', 'completed', 'local', '2026-12-01T12:00:00.500Z'),
      record('sub-ms-b', 'completed', 'local', '2026-12-01T11:30:00.0009+00:00'),
      record('sub-ms-a', 'completed', 'local', '2026-12-01T11:30:00.0001+00:00'),
      record('plus-14', 'completed', 'local', '2026-12-02T01:00:00+14:00'),
      record('utc-10', 'completed', 'local', '2026-12-01T10:00:00+00:00'),
      record('words', 'completed', 'local', 'not a time'),
      record('no-offset', 'completed', 'local', '2026-12-31 10:00:00'),
    ];
    expect(ids(sortTransfers(rows, 'date'))).toEqual(ids(rows));
  });
});
