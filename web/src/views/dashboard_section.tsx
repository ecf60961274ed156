import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { getDashboardStatus, registerWithDashboard, setDashboardConfig } from '../bridge';
import { Button, ErrorBanner, Hint, INPUT_CLASS, Label, SuccessBanner } from '../components/ui';
import { errorText } from '../errors';
import { API_KEY_MARKER, showRegisterButton } from '../settings_data';
import type { DashboardStatus } from '../types';

type Confirmed = 'register' | 'save';

const CONFIRMATIONS: Record<Confirmed, string> = {
  register: 'Successfully registered with dashboard!',
  save: 'Dashboard configuration saved!',
};

const SUCCESS_SHOWN_MS = 3000;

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
      {status.url !== '' && <p class="mt-1 break-all text-sm text-gray-600">{`Server: ${status.url}`}</p>}
    </div>
  );
}

function useSuccessTimer() {
  const [confirmed, setConfirmed] = useState<Confirmed | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => clear, []);
  const show = (what: Confirmed) => {
    clear();
    setConfirmed(what);
    timer.current = setTimeout(() => {
      timer.current = null;
      setConfirmed(null);
    }, SUCCESS_SHOWN_MS);
  };
  return { confirmed, show };
}

export function DashboardSection() {
  const [status, setStatus] = useState<DashboardStatus | null>(null);
  const [url, setUrl] = useState('');
  const [keyMarker, setKeyMarker] = useState<string | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [saving, setSaving] = useState(false);
  const [registering, setRegistering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const success = useSuccessTimer();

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
    setError(null);
    try {
      const result = await registerWithDashboard();
      if (result.success) {
        await loadStatus();
        success.show('register');
      } else {
        setError('Registration failed');
      }
    } catch (e) {
      setError(errorText(e, 'Registration failed'));
    } finally {
      setRegistering(false);
    }
  };

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await setDashboardConfig(url, enabled);
      await loadStatus();
      success.show('save');
    } catch (e) {
      setError(errorText(e, 'Failed to save dashboard config'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div>
      <p class="mb-4 text-gray-600">Connect to a centralized dashboard for remote monitoring and job management.</p>
      {error !== null && <ErrorBanner text={error} />}
      {success.confirmed !== null && <SuccessBanner text={CONFIRMATIONS[success.confirmed]} />}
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
        {showRegisterButton(enabled, status, url) && (
          <div>
            <Button tone="green" disabled={registering} onClick={() => void register()} aria-describedby="dashboard-register-hint">
              {registering ? 'Registering...' : 'Register with Dashboard'}
            </Button>
            <Hint id="dashboard-register-hint">
              Click to register this agent with the dashboard server. You'll receive an API key after registration.
            </Hint>
          </div>
        )}
        <div>
          <Button tone="blue" disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving...' : 'Save Dashboard Config'}
          </Button>
        </div>
      </div>
    </div>
  );
}
