import { describe, expect, it } from 'vitest';
import { applyProgress, filterTransfers, sortTransfers, type FilterKey } from '../../src/transfers_data';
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

describe('applyProgress', () => {
  it('moves the byte counts of the listed record and keeps its status', () => {
    const next = applyProgress(list, { id: 'a', bytes_transferred: 2048, bytes_total: 4096, percent: 50, status: 'completed' });
    const a = next.find((t) => t.id === 'a');
    expect(a?.bytes_transferred).toBe(2048);
    expect(a?.bytes_total).toBe(4096);
    expect(a?.status).toBe('running');
    expect(next.find((t) => t.id === 'b')).toBe(list[1]);
  });

  it('takes an absent total as absent', () => {
    const next = applyProgress(list, { id: 'a', bytes_transferred: 10, bytes_total: null, percent: 0, status: 'running' });
    expect(next[0]?.bytes_total).toBeNull();
  });

  it('leaves the list alone for a transfer it does not hold', () => {
    expect(applyProgress(list, { id: 'zz', bytes_transferred: 1, bytes_total: 2, percent: 50, status: 'running' })).toBe(list);
  });
});
