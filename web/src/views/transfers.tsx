import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { cancelTransfer, createTransfer, listTransfers, onTransferProgress } from '../bridge';
import { Button, Card, FloatingErrorBanner, PageHeading } from '../components/ui';
import { VirtualList } from '../components/virtual_list';
import { attempt, errorText } from '../errors';
import { OwnChanges } from '../own_changes';
import {
  FILTER_CHOICES,
  SORT_CHOICES,
  ProgressFeed,
  shownTransfers,
  type FilterKey,
  type SortKey,
} from '../transfers_data';
import type { CreateTransferRequest, TransferRecord } from '../types';
import { TransferForm } from './transfer_form';
import { TRANSFER_ITEM_CLASS, TransferItem, transferItemHeight } from './transfer_item';

const transferKey = (t: TransferRecord) => t.id;

function Controls(props: { sort: SortKey; filter: FilterKey; onSort: (s: SortKey) => void; onFilter: (f: FilterKey) => void }) {
  return (
    <div class="mb-4 flex flex-wrap items-center gap-x-4 gap-y-2">
      <div class="flex items-center gap-2">
        <label for="transfer-sort" class="text-sm font-medium text-gray-700">
          Sort by:
        </label>
        <select
          id="transfer-sort"
          class="rounded-md border border-gray-300 bg-white px-2 py-1 text-sm focus:outline-none focus:ring-2 focus:ring-blue-500"
          value={props.sort}
          onChange={(e) => props.onSort(e.currentTarget.value as SortKey)}
        >
          {SORT_CHOICES.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
      </div>
      <div class="flex flex-wrap gap-1" role="group" aria-label="Filter by status">
        {FILTER_CHOICES.map((c) => (
          <Button
            key={c.value}
            small
            tone={props.filter === c.value ? 'blue' : 'grey'}
            aria-pressed={props.filter === c.value}
            onClick={() => props.onFilter(c.value)}
          >
            {c.label}
          </Button>
        ))}
      </div>
    </div>
  );
}

function EmptyText({ text }: { text: string }) {
  return <p class="py-8 text-center text-gray-500">{text}</p>;
}

export function TransfersView() {
  const [transfers, setTransfers] = useState<TransferRecord[]>([]);
  // Kept for the whole time the view is open, across reloads of the list.
  const [feed] = useState(() => new ProgressFeed());
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [sort, setSort] = useState<SortKey>('date');
  const [filter, setFilter] = useState<FilterKey>('all');

  // A view that is left drops the list it was loading: nothing is sorted or kept for it.
  const open = useRef(true);
  useEffect(() => () => void (open.current = false), []);

  // The list as last drawn: whether the view shows one yet, when a load's first rows come.
  const drawn = useRef(transfers);
  drawn.current = transfers;

  // Cancels made while a list is on its way, made again on it as it comes.
  const [changes] = useState(() => new OwnChanges<TransferRecord>());
  // Only the list asked last is shown: one asked before it that comes after it is dropped.
  const lastAsked = useRef(0);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    const asked = ++lastAsked.current;
    const mark = changes.asking();
    const latest = () => open.current && lastAsked.current === asked;
    // A long list's newest rows are drawn as soon as they come, while the rest is on its way, in
    // a view that shows no list yet: one that shows a list keeps it, and the reader's place in
    // it, until the new list has come. A list that then fails was never the list: the view
    // shows none of it.
    let headDrawn = false;
    try {
      const list = await listTransfers((head) => {
        if (!latest() || drawn.current.length > 0) return;
        headDrawn = true;
        feed.listLoaded();
        setTransfers(changes.replay(head, mark));
      });
      if (!latest()) return;
      feed.listLoaded();
      setTransfers(changes.replay(list, mark));
    } catch (e) {
      if (!latest()) return;
      if (headDrawn) setTransfers([]);
      setError(errorText(e, 'Failed to load transfers'));
    } finally {
      changes.settled(mark);
      if (latest()) setLoading(false);
    }
  }, [feed, changes]);

  useEffect(() => {
    void load();
    return onTransferProgress((p) => feed.take(p));
  }, [load, feed]);

  const create = async (req: CreateTransferRequest) => {
    if (await attempt(setError, () => createTransfer(req), 'Failed to create transfer')) void load();
  };

  const cancel = useCallback(async (id: string) => {
    if (await attempt(setError, () => cancelTransfer(id), 'Failed to cancel transfer')) {
      const cancelled = (list: TransferRecord[]) => list.map((t) => (t.id === id ? { ...t, status: 'failed' as const } : t));
      changes.add(cancelled);
      setTransfers(cancelled);
    }
  }, [changes]);
  const renderItem = useCallback(
    (t: TransferRecord) => <TransferItem record={t} feed={feed} onCancel={(id) => void cancel(id)} />,
    [feed, cancel],
  );

  const shown = useMemo(() => shownTransfers(transfers, sort, filter), [transfers, sort, filter]);

  return (
    <div>
      {/* First: at the top of the page it lies over the heading, not over the form. */}
      {error !== null && <FloatingErrorBanner text={error} onRetry={() => void load()} onDismiss={() => setError(null)} />}
      <PageHeading title="Transfers" subtitle="Create file transfers and follow their progress" />
      <div class="grid grid-cols-1 gap-6 lg:grid-cols-3">
        <div class="lg:col-span-1">
          <TransferForm loading={loading} onCreate={create} />
        </div>
        <div class="min-w-0 lg:col-span-2">
          <Card
            title="Transfer History"
            action={
              <Button small tone="grey" disabled={loading} onClick={() => void load()}>
                {loading ? 'Refreshing...' : 'Refresh'}
              </Button>
            }
          >
            {transfers.length === 0 ? (
              <EmptyText text="No transfers yet. Create your first transfer above." />
            ) : (
              <>
                <Controls sort={sort} filter={filter} onSort={setSort} onFilter={setFilter} />
                {shown.length === 0 ? (
                  <EmptyText text="No transfers match the current filter." />
                ) : (
                  <VirtualList
                    items={shown}
                    label="Transfers"
                    itemClass={TRANSFER_ITEM_CLASS}
                    keyOf={transferKey}
                    estimate={transferItemHeight}
                    renderItem={renderItem}
                  />
                )}
              </>
            )}
          </Card>
        </div>
      </div>
    </div>
  );
}
