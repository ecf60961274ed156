import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { getSetting, setSetting } from '../bridge';
import { ActionRow, useMessages, type Messages } from '../components/messages';
import { Button, Card, ErrorBanner, Hint, INPUT_CLASS, Label, PageHeading, ProtocolSelect } from '../components/ui';
import { errorText } from '../errors';
import { PREFERENCES, fallbackOf, isTicked } from '../settings_data';
import { DashboardSection } from './dashboard_section';

type Values = Record<string, string>;

// What caused the view's messages (the dashboard section has its own two).
const LOADED = 'settings:load';
const SAVED = 'settings:save';

function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="space-y-4">
      <h3 class="text-lg font-semibold text-gray-900">{title}</h3>
      {children}
    </section>
  );
}

function NumberField(props: {
  id: string;
  label: string;
  hint: string;
  min: number;
  max?: number;
  value: string;
  onInput: (value: string) => void;
}) {
  return (
    <div>
      <Label for={props.id}>{props.label}</Label>
      <input
        id={props.id}
        type="number"
        class={INPUT_CLASS}
        min={props.min}
        max={props.max}
        value={props.value}
        aria-describedby={`${props.id}-hint`}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
      <Hint id={`${props.id}-hint`}>{props.hint}</Hint>
    </div>
  );
}

// A failed load, told at the top where the view opens. Once another message
// replaces it, its place stays, empty, so that nothing below moves up under
// the pointer of someone scrolled down to a button.
function LoadError({ messages }: { messages: Messages }) {
  const last = useRef<string | null>(null);
  const current = messages.current?.origin === LOADED ? messages.current.text : null;
  if (current !== null) last.current = current;
  if (last.current === null) return null;
  return (
    <div class={current === null ? 'invisible' : ''} aria-hidden={current === null}>
      <ErrorBanner text={current ?? last.current} />
    </div>
  );
}

export function SettingsView() {
  const [form, setForm] = useState<Values>({});
  const [loading, setLoading] = useState(true);
  const messages = useMessages();

  const load = useCallback(async () => {
    setLoading(true);
    messages.clear();
    try {
      const values = await Promise.all(PREFERENCES.map((p) => getSetting(p.key)));
      const merged: Values = {};
      PREFERENCES.forEach((p, i) => (merged[p.key] = values[i] ?? p.fallback));
      // In the same update that ends the loading, so that nothing typed once the view
      // is ready can be overwritten by the values arriving a frame later.
      setForm((f) => ({ ...f, ...merged }));
    } catch (e) {
      messages.error(LOADED, errorText(e, 'Failed to load settings'));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const value = (key: string) => form[key] ?? fallbackOf(key);
  const change = (key: string) => (text: string) => {
    setForm((f) => ({ ...f, [key]: text }));
    messages.dismiss(SAVED);
  };

  const save = async () => {
    setLoading(true);
    messages.clear();
    const values = { ...form };
    try {
      await Promise.all(Object.entries(values).map(([k, v]) => setSetting(k, v)));
      messages.success(SAVED, 'Settings saved successfully.');
    } catch (e) {
      messages.error(SAVED, errorText(e, 'Failed to save settings'));
    } finally {
      setLoading(false);
    }
  };

  return (
    <div>
      <PageHeading title="Settings" subtitle="Configure your Kestrin Agent preferences" />
      <LoadError messages={messages} />
      <Card>
        <div class="space-y-8">
          <Section title="Transfer Defaults">
            <ProtocolSelect
              id="default-protocol"
              label="Default Protocol"
              value={value('default_protocol')}
              onChange={change('default_protocol')}
            />
            <NumberField
              id="max-concurrent"
              label="Max Concurrent Transfers"
              hint="Maximum number of simultaneous transfers (1-20)"
              min={1}
              max={20}
              value={value('max_concurrent')}
              onInput={change('max_concurrent')}
            />
            <NumberField
              id="bandwidth-limit"
              label="Bandwidth Limit (KB/s)"
              hint="Maximum transfer speed in kilobytes per second. Set to 0 for unlimited."
              min={0}
              value={value('bandwidth_limit')}
              onInput={change('bandwidth_limit')}
            />
          </Section>
          <Section title="Reliability">
            <NumberField
              id="retry-count"
              label="Max Retries"
              hint="Number of retry attempts for failed transfers (0-10)"
              min={0}
              max={10}
              value={value('retry_count')}
              onInput={change('retry_count')}
            />
          </Section>
          <Section title="Dashboard Connection">
            <DashboardSection messages={messages} />
          </Section>
          <Section title="Startup">
            <div>
              <div class="flex items-center gap-2">
                <input
                  id="auto-start"
                  type="checkbox"
                  class="h-4 w-4 rounded border-gray-300 text-blue-600 focus:ring-2 focus:ring-blue-500"
                  checked={isTicked(value('auto_start'))}
                  aria-describedby="auto-start-hint"
                  onChange={(e) => change('auto_start')(e.currentTarget.checked ? 'true' : 'false')}
                />
                <label for="auto-start" class="text-sm font-medium text-gray-700">
                  Auto-start on Login
                </label>
              </div>
              <Hint id="auto-start-hint">Automatically start the Kestrin Agent when you log in to your computer.</Hint>
            </div>
          </Section>
          <div class="border-t border-gray-200 pt-6">
            <ActionRow messages={messages} origin={SAVED}>
              <Button disabled={loading} onClick={() => void save()}>
                {loading ? 'Saving...' : 'Save Settings'}
              </Button>
            </ActionRow>
          </div>
        </div>
      </Card>
    </div>
  );
}
