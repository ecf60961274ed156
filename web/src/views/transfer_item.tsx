import { useEffect, useState } from 'preact/hooks';
import { Badge, Button, CutLine } from '../components/ui';
import { formatAge, formatBytes, formatPercent } from '../format';
import { shownText } from '../shown_text';
import { CANCELLABLE, WITH_PROGRESS, type ProgressFeed } from '../transfers_data';
import type { TransferProgressPayload, TransferRecord, TransferStatus } from '../types';

const STATUS_TONES: Record<TransferStatus, 'grey' | 'blue' | 'yellow' | 'green' | 'red' | 'neutral'> = {
  queued: 'grey',
  running: 'blue',
  paused: 'yellow',
  completed: 'green',
  failed: 'red',
  deadletter: 'neutral',
};

function ProgressBlock({ record, progress }: { record: TransferRecord; progress: TransferProgressPayload | undefined }) {
  const done = record.bytes_transferred ?? 0;
  const total = record.bytes_total ?? 0;
  const percent = progress?.percent ?? 0;
  // More bytes than announced give a percentage above 100; the bar stops full.
  const fill = Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0));
  return (
    <div class="mt-3">
      <div class="mb-1 flex justify-between text-sm text-gray-600">
        <span>{total > 0 ? `${formatBytes(done)} / ${formatBytes(total)}` : formatBytes(done)}</span>
        <span>{formatPercent(percent)}</span>
      </div>
      <div
        class="h-2 w-full overflow-hidden rounded-full bg-gray-200"
        role="progressbar"
        aria-label={`Progress of ${shownText(record.source)}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(fill * 10) / 10}
      >
        <div class="h-full rounded-full bg-blue-600 transition-[width] duration-300 ease-out" style={{ width: `${fill}%` }} />
      </div>
    </div>
  );
}

interface Props {
  record: TransferRecord;
  feed: ProgressFeed;
  onCancel: (id: string) => void;
}

// One box of the list. It follows the progress of its own transfer: a payload
// draws this box again and nothing else.
export function TransferItem({ record: listed, feed, onCancel }: Props) {
  const [, setSeen] = useState(0);
  useEffect(() => feed.watch(listed.id, () => setSeen((n) => n + 1)), [feed, listed.id]);
  const record = feed.shown(listed);
  const progress = feed.progress(record.id);
  const tone = STATUS_TONES[record.status] ?? 'neutral';
  return (
    <>
      <div class="flex items-start justify-between gap-4">
        <div class="min-w-0 flex-1">
          {/* The protocol gives way to the status: a long one is cut, the badge stays in view. */}
          <div class="mb-1 flex min-w-0 items-center gap-2">
            <span class="min-w-0 truncate font-semibold text-gray-900" title={shownText(record.protocol.toUpperCase())}>
              {shownText(record.protocol.toUpperCase())}
            </span>
            <span class="flex max-w-1/2 min-w-0 shrink-0">
              <Badge tone={tone} text={record.status} />
            </span>
          </div>
          <CutLine text={record.source} />
          <CutLine prefix="→ " text={record.destination} />
        </div>
        {CANCELLABLE.has(record.status) && (
          <Button tone="red" small onClick={() => onCancel(record.id)}>
            Cancel
          </Button>
        )}
      </div>
      {WITH_PROGRESS.has(record.status) && <ProgressBlock record={record} progress={progress} />}
      {record.error_message !== null && record.error_message !== undefined && (
        <p class="mt-2 wrap-anywhere text-sm text-red-600">{`Error: ${shownText(record.error_message)}`}</p>
      )}
      <p class="mt-2 wrap-anywhere text-xs text-gray-500">{shownText(`Created: ${formatAge(record.created_at, new Date())}`)}</p>
    </>
  );
}

// A guess of a box's height before it is drawn: header, two paths and the age,
// with the progress block and the error line where the record has them.
export function transferItemHeight(record: TransferRecord): number {
  const error = record.error_message !== null && record.error_message !== undefined;
  return 126 + (WITH_PROGRESS.has(record.status) ? 44 : 0) + (error ? 28 : 0);
}

export const TRANSFER_ITEM_CLASS = 'rounded-md border border-gray-200 bg-white p-4';
