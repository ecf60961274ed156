import { useState } from 'preact/hooks';
import { Button, Card, Hint, ProtocolSelect, TextField } from '../components/ui';
import type { NewJob, Protocol } from '../types';

const PRESETS: ReadonlyArray<{ label: string; expression: string }> = [
  { label: 'Hourly', expression: '0 * * * *' },
  { label: 'Daily', expression: '0 2 * * *' },
  { label: 'Weekly', expression: '0 2 * * 0' },
  { label: 'Monthly', expression: '0 2 1 * *' },
];

interface Props {
  loading: boolean;
  // Resolves once the attempt has ended, success or failure.
  onCreate: (job: NewJob) => Promise<void>;
}

export function JobForm({ loading, onCreate }: Props) {
  const [name, setName] = useState('');
  const [schedule, setSchedule] = useState('');
  const [protocol, setProtocol] = useState<Protocol>('local');
  const [source, setSource] = useState('');
  const [destination, setDestination] = useState('');
  const [submitting, setSubmitting] = useState(false);

  const blocked =
    loading || submitting || [name, schedule, source, destination].some((v) => v.trim() === '');

  const submit = async (e: Event) => {
    e.preventDefault();
    if (blocked) return;
    setSubmitting(true);
    try {
      await onCreate({
        name: name.trim(),
        schedule: schedule.trim(),
        source: source.trim(),
        destination: destination.trim(),
        protocol,
      });
    } finally {
      setName('');
      setSchedule('');
      setSource('');
      setDestination('');
      setSubmitting(false);
    }
  };

  return (
    <Card title="New Job">
      <form onSubmit={submit}>
        <fieldset disabled={loading || submitting} class="space-y-4">
          <TextField id="job-name" label="Job Name" placeholder="Daily backup" value={name} onInput={setName} />
          <div>
            <TextField
              id="job-schedule"
              label="Schedule (Cron)"
              placeholder="0 * * * * (every hour)"
              value={schedule}
              onInput={setSchedule}
              describedBy="job-schedule-hint"
            />
            <Hint id="job-schedule-hint">
              Format: minute hour day month weekday (e.g., '0 2 * * *' for daily at 2am)
            </Hint>
            <div class="mt-2 flex flex-wrap items-center gap-1">
              <span class="text-sm text-gray-600">Presets:</span>
              {PRESETS.map((p) => (
                <Button key={p.label} small tone="grey" onClick={() => setSchedule(p.expression)}>
                  {p.label}
                </Button>
              ))}
            </div>
          </div>
          <ProtocolSelect
            id="job-protocol"
            label="Protocol"
            value={protocol}
            onChange={(v) => setProtocol(v as Protocol)}
          />
          <TextField
            id="job-source"
            label="Source Path"
            placeholder="/path/to/source or user@host:/path"
            value={source}
            onInput={setSource}
          />
          <TextField
            id="job-destination"
            label="Destination Path"
            placeholder="/path/to/destination"
            value={destination}
            onInput={setDestination}
          />
          <Button type="submit" class="w-full" disabled={blocked}>
            {submitting ? 'Creating Job...' : 'Create Job'}
          </Button>
        </fieldset>
      </form>
    </Card>
  );
}
