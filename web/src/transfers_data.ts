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

// An RFC 3339 time as the program reads it when it orders the list: "YYYY-MM-DD", "T", "t" or a
// blank, "hh:mm:ss", an optional fraction, and "Z", "z" or an offset "+hh:mm" / "-hh:mm".
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
function daysFromCivil(y: number, m: number, d: number): number {
  const yy = m <= 2 ? y - 1 : y;
  const era = Math.floor(yy / 400);
  const yoe = yy - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

const daysInMonth = (y: number, m: number) =>
  m === 2 ? (y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0) ? 29 : 28) : [4, 6, 9, 11].includes(m) ? 30 : 31;

// The milliseconds since 1970 that a record's created_at names, whole milliseconds (a finer
// fraction is dropped), or minus infinity for a time that cannot be read: the very value the
// program orders the list by, so that the rows it sends first are the first rows here too.
export function timeValue(time: string): number {
  const m = RFC3339.exec(time);
  if (m === null) return Number.NEGATIVE_INFINITY;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 60) return Number.NEGATIVE_INFINITY;
  const ms = Number((m[7] ?? '').slice(0, 3).padEnd(3, '0'));
  const offset = m[8] !== undefined ? 0 : (m[9] === '-' ? -1 : 1) * (Number(m[10]) * 60 + Number(m[11]));
  return ((daysFromCivil(y, mo, d) * 24 + h) * 60 + mi - offset) * 60_000 + s * 1000 + ms;
}

// The user's locale-aware comparison, made once: a collator compares thousands
// of texts far faster than localeCompare, which sets one up for every pair.
let collator: Intl.Collator | undefined;
const compareText = (a: string, b: string) => (collator ??= new Intl.Collator()).compare(a, b);

// Sorts a copy: newest first by time value, or ascending by locale-aware text. Records of one
// time value keep the order they came in (the program's: newest text first).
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
