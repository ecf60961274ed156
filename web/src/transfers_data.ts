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

// The user's locale-aware comparison, made once: a collator compares thousands
// of texts far faster than localeCompare, which sets one up for every pair.
let collator: Intl.Collator | undefined;
const compareText = (a: string, b: string) => (collator ??= new Intl.Collator()).compare(a, b);

// Sorts a copy: newest first by time value, or ascending by locale-aware text.
// Each record's time is read once, not at every comparison.
export function sortTransfers(list: readonly TransferRecord[], key: SortKey): TransferRecord[] {
  switch (key) {
    case 'date': {
      const keyed = list.map((t) => ({ t, at: timeValue(t.created_at) }));
      keyed.sort((a, b) => (b.at === a.at ? 0 : b.at > a.at ? 1 : -1));
      return keyed.map((k) => k.t);
    }
    case 'status':
      return [...list].sort((a, b) => compareText(a.status, b.status));
    case 'protocol':
      return [...list].sort((a, b) => compareText(a.protocol, b.protocol));
  }
}

export function filterTransfers(list: readonly TransferRecord[], key: FilterKey): TransferRecord[] {
  return key === 'all' ? [...list] : list.filter((t) => t.status === key);
}

// What the list shows: the filter's records in the chosen order. Filtering
// first sorts fewer records; the sort is stable, so the order is the same.
export function shownTransfers(list: readonly TransferRecord[], sort: SortKey, filter: FilterKey): TransferRecord[] {
  return sortTransfers(filterTransfers(list, filter), sort);
}

interface Bytes {
  transferred: number;
  total: number | null;
}

// The live feed of the Transfers view. Each payload is kept as the latest for
// its transfer, and only the box that shows that transfer is told: the list
// is neither sorted nor drawn again, as no payload changes a status. The byte
// counts a payload brings stand in for the record's own until the list is
// loaded again; the percentages stay.
export class ProgressFeed {
  private readonly latest = new Map<string, TransferProgressPayload>();
  private bytes = new Map<string, Bytes>();
  private readonly watchers = new Map<string, Set<() => void>>();

  take(p: TransferProgressPayload): void {
    this.latest.set(p.id, p);
    this.bytes.set(p.id, { transferred: p.bytes_transferred, total: p.bytes_total });
    for (const tell of this.watchers.get(p.id) ?? []) tell();
  }

  // The list was loaded again: its records carry their own byte counts.
  listLoaded(): void {
    this.bytes = new Map();
  }

  progress(id: string): TransferProgressPayload | undefined {
    return this.latest.get(id);
  }

  // The record with the byte counts of the latest payload since the list was loaded; its status stays.
  shown(record: TransferRecord): TransferRecord {
    const b = this.bytes.get(record.id);
    return b === undefined ? record : { ...record, bytes_transferred: b.transferred, bytes_total: b.total };
  }

  watch(id: string, tell: () => void): () => void {
    let set = this.watchers.get(id);
    if (set === undefined) this.watchers.set(id, (set = new Set()));
    set.add(tell);
    return () => {
      set.delete(tell);
      if (set.size === 0) this.watchers.delete(id);
    };
  }
}

export const CANCELLABLE: ReadonlySet<TransferStatus> = new Set(['queued', 'running']);
export const WITH_PROGRESS: ReadonlySet<TransferStatus> = new Set(['running', 'paused', 'completed']);
