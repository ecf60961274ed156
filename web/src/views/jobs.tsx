import { useCallback, useEffect, useState } from 'preact/hooks';
import { createJob, deleteJob, listJobs, runJobNow, toggleJob } from '../bridge';
import { Button, Card, ErrorBanner, PageHeading } from '../components/ui';
import { attempt, errorText } from '../errors';
import type { Job, NewJob } from '../types';
import { JobForm } from './job_form';
import { JobItem } from './job_item';

export function JobsView() {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setJobs(await listJobs());
    } catch (e) {
      setError(errorText(e, 'Failed to load jobs'));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const create = async (job: NewJob) => {
    if (await attempt(setError, () => createJob(job), 'Failed to create job')) void load();
  };

  const toggle = async (job: Job) => {
    const enabled = !job.enabled;
    if (await attempt(setError, () => toggleJob(job.id, enabled), 'Failed to toggle job')) {
      setJobs((list) => list.map((j) => (j.id === job.id ? { ...j, enabled } : j)));
    }
  };

  const run = async (job: Job) => {
    if (await attempt(setError, () => runJobNow(job.id), 'Failed to run job')) void load();
  };

  const remove = async (job: Job) => {
    if (await attempt(setError, () => deleteJob(job.id), 'Failed to delete job')) {
      setJobs((list) => list.filter((j) => j.id !== job.id));
    }
  };

  return (
    <div>
      <PageHeading title="Jobs" subtitle="Schedule transfers to run on a cron schedule" />
      {error !== null && <ErrorBanner text={error} onRetry={() => void load()} />}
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
              <ul class="space-y-3" aria-label="Jobs">
                {jobs.map((j) => (
                  <JobItem key={j.id} job={j} onToggle={toggle} onRun={run} onDelete={remove} />
                ))}
              </ul>
            )}
          </Card>
        </div>
      </div>
    </div>
  );
}
