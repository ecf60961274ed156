import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { createJob, deleteJob, listJobs, runJobNow, toggleJob } from '../bridge';
import { Button, Card, FloatingErrorBanner, PageHeading } from '../components/ui';
import { VirtualList } from '../components/virtual_list';
import { attempt, errorText } from '../errors';
import { OwnChanges } from '../own_changes';
import type { Job, NewJob } from '../types';
import { JobForm } from './job_form';
import { JOB_ITEM_CLASS, JobItem, jobItemHeight } from './job_item';

const jobKey = (j: Job) => j.id;

export function JobsView() {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  // A view that is left drops the list it was loading.
  const open = useRef(true);
  useEffect(() => () => void (open.current = false), []);

  // Toggles and deletes made while a list is on its way, made again on it as it comes.
  const [changes] = useState(() => new OwnChanges<Job>());
  // Only the list asked last is shown: one asked before it that comes after it is dropped.
  const lastAsked = useRef(0);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    const asked = ++lastAsked.current;
    const mark = changes.asking();
    const latest = () => open.current && lastAsked.current === asked;
    try {
      const list = await listJobs();
      if (latest()) setJobs(changes.replay(list, mark));
    } catch (e) {
      if (latest()) setError(errorText(e, 'Failed to load jobs'));
    } finally {
      changes.settled(mark);
      if (latest()) setLoading(false);
    }
  }, [changes]);

  // A change made in the view, and on the lists on their way.
  const changed = useCallback(
    (change: (list: Job[]) => Job[]) => {
      changes.add(change);
      setJobs(change);
    },
    [changes],
  );

  useEffect(() => {
    void load();
  }, [load]);

  const create = async (job: NewJob) => {
    if (await attempt(setError, () => createJob(job), 'Failed to create job')) void load();
  };

  // The boxes' buttons stay the same functions, so that a box is drawn again only when its job changes.
  const renderItem = useCallback(
    (job: Job) => {
      const toggle = async () => {
        const enabled = !job.enabled;
        if (await attempt(setError, () => toggleJob(job.id, enabled), 'Failed to toggle job')) {
          changed((list) => list.map((j) => (j.id === job.id ? { ...j, enabled } : j)));
        }
      };
      const run = async () => {
        if (await attempt(setError, () => runJobNow(job.id), 'Failed to run job')) void load();
      };
      const remove = async () => {
        if (await attempt(setError, () => deleteJob(job.id), 'Failed to delete job')) {
          changed((list) => list.filter((j) => j.id !== job.id));
        }
      };
      return <JobItem job={job} onToggle={() => void toggle()} onRun={() => void run()} onDelete={() => void remove()} />;
    },
    [load, changed],
  );

  return (
    <div>
      {/* First: at the top of the page it lies over the heading, not over the form. */}
      {error !== null && <FloatingErrorBanner text={error} onRetry={() => void load()} onDismiss={() => setError(null)} />}
      <PageHeading title="Jobs" subtitle="Schedule transfers to run on a cron schedule" />
      <div class="grid grid-cols-1 gap-6 lg:grid-cols-3">
        <div class="lg:col-span-1">
          <JobForm loading={loading} onCreate={create} />
        </div>
        <div class="min-w-0 lg:col-span-2">
          <Card
            title="Scheduled Jobs"
            action={
              <Button small tone="grey" disabled={loading} onClick={() => void load()}>
                {loading ? 'Refreshing...' : 'Refresh'}
              </Button>
            }
          >
            {jobs.length === 0 ? (
              <p class="py-8 text-center text-gray-500">No scheduled jobs yet. Create your first job above.</p>
            ) : (
              <VirtualList
                items={jobs}
                label="Jobs"
                itemClass={JOB_ITEM_CLASS}
                keyOf={jobKey}
                estimate={jobItemHeight}
                renderItem={renderItem}
              />
            )}
          </Card>
        </div>
      </div>
    </div>
  );
}
