import { useCallback, useEffect, useState } from 'preact/hooks';
import { createJob, deleteJob, listJobs, runJobNow, toggleJob } from '../bridge';
import { Button, Card, ErrorBanner, PageHeading } from '../components/ui';
import { errorText } from '../errors';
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
    setError(null);
    try {
      await createJob(job);
    } catch (e) {
      setError(errorText(e, 'Failed to create job'));
      return;
    }
    void load();
  };

  const toggle = async (job: Job) => {
    setError(null);
    const enabled = !job.enabled;
    try {
      await toggleJob(job.id, enabled);
      setJobs((list) => list.map((j) => (j.id === job.id ? { ...j, enabled } : j)));
    } catch (e) {
      setError(errorText(e, 'Failed to toggle job'));
    }
  };

  const run = async (job: Job) => {
    setError(null);
    try {
      await runJobNow(job.id);
    } catch (e) {
      setError(errorText(e, 'Failed to run job'));
      return;
    }
    void load();
  };

  const remove = async (job: Job) => {
    setError(null);
    try {
      await deleteJob(job.id);
      setJobs((list) => list.filter((j) => j.id !== job.id));
    } catch (e) {
      setError(errorText(e, 'Failed to delete job'));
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
