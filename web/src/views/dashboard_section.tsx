import { useCallback, useEffect, useState } from 'preact/hooks';
import { getDashboardStatus, registerWithDashboard, setDashboardConfig } from '../bridge';
import { InlineMessage, type Messages } from '../components/messages';
import { Button, Hint, INPUT_CLASS, Label } from '../components/ui';
import { errorText } from '../errors';
import { shownText } from '../shown_text';
import { API_KEY_MARKER, showRegisterButton } from '../settings_data';
import type { DashboardStatus } from '../types';

// What caused the section's messages, which share the view's one message.
const REGISTERED = 'dashboard:register';
const SAVED = 'dashboard:save';

const SUCCESS_SHOWN_MS = 3000;

const REGISTER_HINT = "Click to register this agent with the dashboard server. You'll receive an API key after registration.";

function statusText(s: DashboardStatus): string {
  if (s.is_registered) return 'Connected to Dashboard';
  return s.enabled ? 'Not Registered' : 'Dashboard Connection Disabled';
}

function StatusBox({ status }: { status: DashboardStatus }) {
  return (
    <div class="mb-4 rounded-md border border-gray-200 bg-gray-50 px-4 py-3" role="status" aria-label="Dashboard status">
      <div class="flex items-center gap-2">
        <span aria-hidden="true" class={`inline-block h-2.5 w-2.5 rounded-full ${status.is_registered ? 'bg-green-500' : 'bg-gray-400'}`} />
        <span class="font-medium text-gray-900">{statusText(status)}</span>
      </div>
      {status.url !== '' && <p class="mt-1 break-all text-sm text-gray-600">{`Server: ${shownText(status.url)}`}</p>}
    </div>
  );
}

function DashboardActions(props: {
  messages: Messages;
  saving: boolean;
  registering: boolean;
  showRegister: boolean;
  hasKey: boolean;
  onSave: () => void;
  onRegister: () => void;
}) {
  const current = props.messages.current;
  const message = current !== null && (current.origin === SAVED || (current.origin === REGISTERED && !props.hasKey)) ? current : null;
  return (
    <div class="flex min-h-16 items-start gap-4 [&>button]:shrink-0">
      <Button tone="blue" disabled={props.saving} onClick={props.onSave}>
        {props.saving ? 'Saving...' : 'Save Dashboard Config'}
      </Button>
      {props.showRegister && (
        <Button tone="green" disabled={props.registering} onClick={props.onRegister} aria-describedby="dashboard-register-hint">
          {props.registering ? 'Registering...' : 'Register with Dashboard'}
        </Button>
      )}
      {message !== null ? (
        <InlineMessage message={message} />
      ) : (
        props.showRegister && (
          <p id="dashboard-register-hint" class="line-clamp-4 min-w-0 text-xs text-gray-500" title={REGISTER_HINT}>
            {REGISTER_HINT}
          </p>
        )
      )}
    </div>
  );
}

export function DashboardSection({ messages }: { messages: Messages }) {
  const [status, setStatus] = useState<DashboardStatus | null>(null);
  const [url, setUrl] = useState('');
  const [keyMarker, setKeyMarker] = useState<string | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [saving, setSaving] = useState(false);
  const [registering, setRegistering] = useState(false);

  const loadStatus = useCallback(async () => {
    try {
      const s = await getDashboardStatus();
      setStatus(s);
      setUrl(s.url);
      setKeyMarker(s.has_api_key ? API_KEY_MARKER : null);
      setEnabled(s.enabled);
    } catch (e) {
      console.error('Failed to load dashboard status:', e);
    }
  }, []);

  useEffect(() => {
    void loadStatus();
  }, [loadStatus]);

  const register = async () => {
    setRegistering(true);
    messages.clear();
    try {
      const result = await registerWithDashboard();
      if (result.success) {
        await loadStatus();
        messages.success(REGISTERED, 'Successfully registered with dashboard!', SUCCESS_SHOWN_MS);
      } else {
        messages.error(REGISTERED, 'Registration failed');
      }
    } catch (e) {
      messages.error(REGISTERED, errorText(e, 'Registration failed'));
    } finally {
      setRegistering(false);
    }
  };

  const save = async () => {
    setSaving(true);
    messages.clear();
    try {
      await setDashboardConfig(url, enabled);
      await loadStatus();
      messages.success(SAVED, 'Dashboard configuration saved!', SUCCESS_SHOWN_MS);
    } catch (e) {
      messages.error(SAVED, errorText(e, 'Failed to save dashboard config'));
    } finally {
      setSaving(false);
    }
  };

  const showRegister = showRegisterButton(enabled, status, url);
  return (
    <div>
      <p class="mb-4 text-gray-600">Connect to a centralized dashboard for remote monitoring and job management.</p>
      {status !== null && <StatusBox status={status} />}
      <div class="space-y-4">
        <div>
          <Label for="dashboard-url">Dashboard Server URL</Label>
          <input
            id="dashboard-url"
            type="text"
            class={INPUT_CLASS}
            placeholder="http://localhost:3001"
            value={url}
            disabled={saving}
            aria-describedby="dashboard-url-hint"
            onInput={(e) => setUrl(e.currentTarget.value)}
          />
          <Hint id="dashboard-url-hint">The URL of your Kestrin Dashboard server</Hint>
        </div>
        <div class="flex items-center gap-2">
          <input
            id="dashboard-enabled"
            type="checkbox"
            class="h-4 w-4 rounded border-gray-300 text-blue-600 focus:ring-2 focus:ring-blue-500"
            checked={enabled}
            disabled={saving}
            onChange={(e) => setEnabled(e.currentTarget.checked)}
          />
          <label for="dashboard-enabled" class="text-sm font-medium text-gray-700">
            Enable Dashboard Connection
          </label>
        </div>
        {/* A registration that succeeded takes its button away and brings the key: its
            message stands where the button was, above the key. */}
        {status?.has_api_key === true && messages.current?.origin === REGISTERED && (
          <div class="flex">
            <InlineMessage message={messages.current} />
          </div>
        )}
        {status?.has_api_key === true && (
          <div>
            <Label for="dashboard-api-key">API Key</Label>
            <input
              id="dashboard-api-key"
              type="text"
              readOnly
              class={INPUT_CLASS}
              value={keyMarker ?? API_KEY_MARKER}
              aria-describedby="dashboard-api-key-hint"
            />
            <Hint id="dashboard-api-key-hint">
              Your API key is stored securely. It was shown only once during registration.
            </Hint>
          </div>
        )}
        {/* Ticking the box or typing the URL brings "Register with Dashboard" beside
            "Save Dashboard Config", where nothing else stands: no button moves under the
            pointer of someone about to press it, and no empty room is kept for it while it
            is away. The row keeps the height of the hint (four short lines, cut beyond, whole in its title), so that neither the button nor
            its hint moves what is below; a message of either button takes the hint's place. */}
        <DashboardActions
          messages={messages}
          saving={saving}
          registering={registering}
          showRegister={showRegister}
          hasKey={status?.has_api_key === true}
          onSave={() => void save()}
          onRegister={() => void register()}
        />
      </div>
    </div>
  );
}
