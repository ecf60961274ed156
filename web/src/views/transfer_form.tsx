import { useState } from 'preact/hooks';
import { Button, Card, ProtocolSelect, TextField } from '../components/ui';
import type { CreateTransferRequest, Protocol } from '../types';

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
          <ProtocolSelect
            id="transfer-protocol"
            label="Protocol"
            value={protocol}
            onChange={(v) => setProtocol(v as Protocol)}
          />
          <TextField
            id="transfer-source"
            label="Source Path"
            placeholder="/path/to/source or user@host:/path"
            value={source}
            onInput={setSource}
          />
          <TextField
            id="transfer-destination"
            label="Destination Path"
            placeholder="/path/to/destination"
            value={destination}
            onInput={setDestination}
          />
          <Button type="submit" class="w-full" disabled={blocked}>
            {submitting ? 'Creating Transfer...' : 'Create Transfer'}
          </Button>
        </fieldset>
      </form>
    </Card>
  );
}
