import { Badge, Button, CutLine } from '../components/ui';
import { formatDateTime } from '../format';
import { shownText } from '../shown_text';
import type { Job } from '../types';

interface Props {
  job: Job;
  onToggle: (job: Job) => void;
  onRun: (job: Job) => void;
  onDelete: (job: Job) => void;
}

export function JobItem({ job, onToggle, onRun, onDelete }: Props) {
  const lastRun = job.last_run_at !== null && job.last_run_at !== undefined ? ` | Last Run: ${formatDateTime(job.last_run_at)}` : '';
  return (
    <>
      <div class="flex flex-wrap items-start justify-between gap-3">
        <div class="min-w-0 flex-1">
          <div class="mb-1 flex flex-wrap items-center gap-2">
            {/* A name is the job's own word for itself: it wraps rather than being cut. */}
            <span class="min-w-0 font-semibold text-gray-900 wrap-anywhere">{shownText(job.name)}</span>
            <Badge tone={job.enabled ? 'green' : 'grey'}>{job.enabled ? 'Enabled' : 'Disabled'}</Badge>
            <Badge tone="blue" text={job.protocol.toUpperCase()} />
          </div>
          <p class="text-sm text-gray-700 wrap-anywhere">
            {'Schedule: '}
            <code class="rounded bg-gray-100 px-1 py-0.5 font-mono text-xs">{shownText(job.schedule)}</code>
          </p>
          <CutLine text={job.source} />
          <CutLine prefix="-> " text={job.destination} />
        </div>
        <div class="flex gap-2">
          <Button small tone={job.enabled ? 'yellow' : 'green'} onClick={() => onToggle(job)}>
            {job.enabled ? 'Disable' : 'Enable'}
          </Button>
          <Button small tone="blue" disabled={!job.enabled} onClick={() => onRun(job)}>
            Run Now
          </Button>
          <Button small tone="red" onClick={() => onDelete(job)}>
            Delete
          </Button>
        </div>
      </div>
      <p class="mt-2 wrap-anywhere text-xs text-gray-500">{shownText(`Created: ${formatDateTime(job.created_at)}${lastRun}`)}</p>
    </>
  );
}

// A guess of a box's height before it is drawn.
export const jobItemHeight = (): number => 124;

export const JOB_ITEM_CLASS = 'rounded-md border border-gray-200 bg-white p-4';
