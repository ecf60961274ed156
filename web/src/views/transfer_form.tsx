import { useState } from 'preact/hooks';
import { Button, Card, INPUT_CLASS, Label } from '../components/ui';
import { PROTOCOL_CHOICES, type CreateTransferRequest, type Protocol } from '../types';

interface Props {
  loading: boolean;
  // Resolves once the attempt has ended, success or failure.
  onCreate: (req: CreateTransferRequest) => Promise<void>;
}

export function TransferForm({ loading, onCreate }: Props) {
  const [protocol, setProtocol] = useState<Protocol>('local');
  const [source, setSource] = useState('');
  const [destination, setDestination] = useState('');
  const [submitting, setSubmitting] = useState(false);

  const blocked = loading || submitting || source.trim() === '' || destination.trim() === '';

  const submit = async (e: Event) => {
    e.preventDefault();
    if (blocked) return;
    setSubmitting(true);
    try {
      await onCreate({ protocol, source: source.trim(), destination: destination.trim() });
    } finally {
      setSource('');
      setDestination('');
      setSubmitting(false);
    }
  };

  return (
    <Card title="New Transfer">
      <form onSubmit={submit}>
        <fieldset disabled={loading || submitting} class="space-y-4">
          <div>
            <Label for="transfer-protocol">Protocol</Label>
            <select
              id="transfer-protocol"
              class={INPUT_CLASS}
              value={protocol}
              onChange={(e) => setProtocol(e.currentTarget.value as Protocol)}
            >
              {PROTOCOL_CHOICES.map((p) => (
                <option key={p.value} value={p.value}>
                  {p.label}
                </option>
              ))}
            </select>
          </div>
          <div>
            <Label for="transfer-source">Source Path</Label>
            <input
              id="transfer-source"
              type="text"
              required
              class={INPUT_CLASS}
              placeholder="/path/to/source or user@host:/path"
              value={source}
              onInput={(e) => setSource(e.currentTarget.value)}
            />
          </div>
          <div>
            <Label for="transfer-destination">Destination Path</Label>
            <input
              id="transfer-destination"
              type="text"
              required
              class={INPUT_CLASS}
              placeholder="/path/to/destination"
              value={destination}
              onInput={(e) => setDestination(e.currentTarget.value)}
            />
          </div>
          <Button type="submit" class="w-full" disabled={blocked}>
            {submitting ? 'Creating Transfer...' : 'Create Transfer'}
          </Button>
        </fieldset>
      </form>
    </Card>
  );
}
