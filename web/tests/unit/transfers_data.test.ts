import { describe, expect, it } from 'vitest';
import { ProgressFeed, filterTransfers, shownTransfers, sortTransfers, type FilterKey, type SortKey } from '../../src/transfers_data';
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
