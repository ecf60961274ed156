import type { TransferProgressPayload, TransferRecord, TransferStatus } from './types';

export type SortKey = 'date' | 'status' | 'protocol';
export type FilterKey = 'all' | 'queued' | 'running' | 'paused' | 'completed' | 'failed';

export const SORT_CHOICES: ReadonlyArray<{ value: SortKey; label: string }> = [
  { value: 'date', label: 'Date' },
  { value: 'status', label: 'Status' },
  { value: 'protocol', label: 'Protocol' },
];

// The dead-letter state has no button: its records show under "All" only.
export const FILTER_CHOICES: ReadonlyArray<{ value: FilterKey; label: string }> = [
  { value: 'all', label: 'All' },
  { value: 'queued', label: 'Queued' },
  { value: 'running', label: 'Running' },
  { value: 'paused', label: 'Paused' },
  { value: 'completed', label: 'Completed' },
  { value: 'failed', label: 'Failed' },
];

function timeValue(time: string): number {
  const t = Date.parse(time);
  return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
}

// Sorts a copy: newest first by time value, or ascending by locale-aware text.
export function sortTransfers(list: readonly TransferRecord[], key: SortKey): TransferRecord[] {
  const copy = [...list];
  switch (key) {
    case 'date':
      return copy.sort((a, b) => timeValue(b.created_at) - timeValue(a.created_at));
    case 'status':
      return copy.sort((a, b) => a.status.localeCompare(b.status));
    case 'protocol':
      return copy.sort((a, b) => a.protocol.localeCompare(b.protocol));
  }
}

export function filterTransfers(list: readonly TransferRecord[], key: FilterKey): TransferRecord[] {
  return key === 'all' ? [...list] : list.filter((t) => t.status === key);
}

// A progress event moves the listed record's byte counts; its status stays.
export function applyProgress(list: readonly TransferRecord[], p: TransferProgressPayload): TransferRecord[] {
  if (!list.some((t) => t.id === p.id)) return list as TransferRecord[];
  return list.map((t) =>
    t.id === p.id ? { ...t, bytes_transferred: p.bytes_transferred, bytes_total: p.bytes_total } : t,
  );
}

export const CANCELLABLE: ReadonlySet<TransferStatus> = new Set(['queued', 'running']);
export const WITH_PROGRESS: ReadonlySet<TransferStatus> = new Set(['running', 'paused', 'completed']);
