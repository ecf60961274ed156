import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Session, calls, hidden, release, screenshot, storedSettings, visible, type OpenOptions, type Reply } from './harness';
import { dashboard } from './records';

const session = new Session();
beforeAll(() => session.start());
afterAll(() => session.stop());

const STORE: Record<string, Reply[]> = { get_setting: [{ store: true }], set_setting: [{ store: true }] };
const SAVED = 'Settings saved successfully.';
const FIELDS: Array<[string, string]> = [
  ['Default Protocol', 'local'],
  ['Max Concurrent Transfers', '3'],
  ['Bandwidth Limit (KB/s)', '0'],
  ['Max Retries', '3'],
];

async function openSettings(script: Record<string, Reply[]>, options: OpenOptions = {}) {
  const opened = await session.open({ get_dashboard_status: [{ value: dashboard() }], ...STORE, ...script }, options);
  await opened.page.getByRole('button', { name: 'Settings', exact: true }).click();
  await visible(opened.page.getByRole('heading', { name: 'Settings', exact: true }));
  return opened;
}

const saveButton = (page: Page) => page.getByRole('button', { name: 'Save Settings' });
const dashError = (page: Page, text: string) => page.getByRole('alert').getByText(text, { exact: true });

describe('preferences', () => {
  it('a fresh database shows the defaults, and saving stores exactly these five texts', async () => {
    const { page } = await openSettings({});
    await visible(page.getByText('Configure your Kestrin Agent preferences', { exact: true }));
    for (const heading of ['Transfer Defaults', 'Reliability', 'Dashboard Connection', 'Startup'])
      await visible(page.getByRole('heading', { name: heading }));
    for (const hint of [
      'Maximum number of simultaneous transfers (1-20)',
      'Maximum transfer speed in kilobytes per second. Set to 0 for unlimited.',
      'Number of retry attempts for failed transfers (0-10)',
      'Automatically start the Kestrin Agent when you log in to your computer.',
    ])
      await visible(page.getByText(hint, { exact: true }));
    await visible(saveButton(page));
    for (const [label, value] of FIELDS) expect(await page.getByLabel(label, { exact: true }).inputValue(), label).toBe(value);
    expect(await page.getByLabel('Auto-start on Login').isChecked()).toBe(false);
    const limits = await page.getByLabel('Max Concurrent Transfers').evaluate((e) => [e.getAttribute('min'), e.getAttribute('max')]);
    expect(limits).toEqual(['1', '20']);
    expect(await page.getByLabel('Max Retries').evaluate((e) => [e.getAttribute('min'), e.getAttribute('max')])).toEqual(['0', '10']);
    expect((await calls(page, 'get_setting')).map((c) => c.args?.key)).toEqual([
      'default_protocol',
      'max_concurrent',
      'bandwidth_limit',
      'retry_count',
      'auto_start',
    ]);
    await screenshot(page, 'settings-1200x800');
    await page.setViewportSize({ width: 800, height: 600 });
    await screenshot(page, 'settings-800x600');

    await saveButton(page).click();
    await visible(page.getByText(SAVED, { exact: true }));
    expect(await storedSettings(page)).toEqual({
      default_protocol: 'local',
      max_concurrent: '3',
      bandwidth_limit: '0',
      retry_count: '3',
      auto_start: 'false',
    });
    await page.getByLabel('Auto-start on Login').check();
    await hidden(page.getByText(SAVED, { exact: true }));
  });

  it('shows stored values and stores the fields\' texts unchanged', async () => {
    const { page } = await openSettings({}, { settings: { default_protocol: 'ftps', max_concurrent: '7', auto_start: 'true' } });
    expect(await page.getByLabel('Default Protocol').inputValue()).toBe('ftps');
    expect(await page.getByLabel('Max Concurrent Transfers').inputValue()).toBe('7');
    expect(await page.getByLabel('Auto-start on Login').isChecked()).toBe(true);
    await page.getByLabel('Max Concurrent Transfers').fill('25');
    await page.getByLabel('Bandwidth Limit (KB/s)').fill('');
    await page.getByLabel('Default Protocol').selectOption({ label: 'SFTP' });
    await page.getByLabel('Auto-start on Login').uncheck();
    await saveButton(page).click();
    await visible(page.getByText(SAVED, { exact: true }));
    expect(await storedSettings(page)).toEqual({
      default_protocol: 'sftp',
      max_concurrent: '25',
      bandwidth_limit: '',
      retry_count: '3',
      auto_start: 'false',
    });
  });

  it('"Save Settings" reads "Saving..." and is disabled while the settings load', async () => {
    const { page } = await openSettings({ get_setting: [{ hold: 'first' }, { value: null }] });
    const busy = page.getByRole('button', { name: 'Saving...' });
    await visible(busy);
    expect(await busy.isDisabled()).toBe(true);
    await release(page, 'first', { value: 'ftp' });
    await visible(saveButton(page));
    expect(await page.getByLabel('Default Protocol').inputValue()).toBe('ftp');
  });

  it('a failed load shows "Failed to load settings"; saving then sends only the fields changed since', async () => {
    const { page } = await openSettings({ get_setting: [{ value: 'sftp' }, { error: 'Failed to get setting: locked' }] });
    await visible(page.getByRole('alert').getByText('Failed to load settings', { exact: true }));
    for (const [label, value] of FIELDS) expect(await page.getByLabel(label, { exact: true }).inputValue(), label).toBe(value);
    await page.getByLabel('Max Retries').fill('5');
    await saveButton(page).click();
    await visible(page.getByText(SAVED, { exact: true }));
    await hidden(page.getByText('Failed to load settings', { exact: true }));
    expect((await calls(page, 'set_setting')).map((c) => c.args)).toEqual([{ key: 'retry_count', value: '5' }]);
  });

  it('a failed save shows "Failed to save settings" and no success banner', async () => {
    const { page } = await openSettings({ set_setting: [{ store: true }, { error: 'Failed to set setting: disk full' }] });
    await visible(saveButton(page));
    await saveButton(page).click();
    await visible(page.getByRole('alert').getByText('Failed to save settings', { exact: true }));
    expect(await page.getByText(SAVED, { exact: true }).count()).toBe(0);
  });
});

describe('the dashboard status', () => {
  it.each([
    ['registered', dashboard({ url: 'https://dash.example:3001', is_registered: true, enabled: true, has_api_key: true }), 'Connected to Dashboard', 'Server: https://dash.example:3001'],
    ['enabled, not registered', dashboard({ url: 'http://localhost:3001', enabled: true }), 'Not Registered', 'Server: http://localhost:3001'],
    ['disabled', dashboard({ url: '' }), 'Dashboard Connection Disabled', null],
  ])('%s reads its text', async (_label, status, text, server) => {
    const { page } = await openSettings({ get_dashboard_status: [{ value: status }] });
    const box = page.getByRole('status', { name: 'Dashboard status' });
    await visible(box.getByText(text, { exact: true }));
    if (server) await visible(box.getByText(server, { exact: true }));
    else expect(await box.getByText(/^Server: /).count()).toBe(0);
    expect(await page.getByLabel('Dashboard Server URL').inputValue()).toBe(status.url);
    expect(await page.getByLabel('Enable Dashboard Connection').isChecked()).toBe(status.enabled);
    expect(await page.getByLabel('API Key').count()).toBe(status.has_api_key ? 1 : 0);
  });

  it('failing to load shows no status box, empty unticked fields, and a console line', async () => {
    const { page } = await session.open({ get_dashboard_status: [{ error: 'Failed to load dashboard config: x' }], ...STORE });
    const lines: string[] = [];
    page.on('console', (m) => lines.push(m.text()));
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await visible(saveButton(page));
    await visible(page.getByLabel('Dashboard Server URL'));
    expect(await page.getByLabel('Dashboard Server URL').inputValue()).toBe('');
    expect(await page.getByLabel('Dashboard Server URL').getAttribute('placeholder')).toBe('http://localhost:3001');
    expect(await page.getByLabel('Enable Dashboard Connection').isChecked()).toBe(false);
    expect(await page.getByRole('status', { name: 'Dashboard status' }).count()).toBe(0);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(lines.some((l) => l.startsWith('Failed to load dashboard status:'))).toBe(true);
  });
});

describe('registering', () => {
  it('offers the button only when ticked, with a URL and no key', async () => {
    const { page } = await openSettings({ get_dashboard_status: [{ value: dashboard({ url: 'http://localhost:3001', enabled: true }) }] });
    const register = page.getByRole('button', { name: 'Register with Dashboard' });
    await visible(register);
    await visible(page.getByText("Click to register this agent with the dashboard server. You'll receive an API key after registration.", { exact: true }));
    await page.getByLabel('Enable Dashboard Connection').uncheck();
    await hidden(register);
    await page.getByLabel('Enable Dashboard Connection').check();
    await visible(register);
    await page.getByLabel('Dashboard Server URL').fill('');
    await hidden(register);
  });

  it('after success reloads the status, shows the key marker, and shows its box for 3 seconds', async () => {
    const start = new Date('2026-03-10T12:00:00Z');
    const { page, close } = await openSettings(
      {
        get_dashboard_status: [
          { value: dashboard({ url: 'http://localhost:3001', enabled: true }) },
          { value: dashboard({ url: 'http://localhost:3001', enabled: true, has_api_key: true, is_registered: true }) },
        ],
        register_with_dashboard: [{ hold: 'register' }],
      },
      { clock: start },
    );
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    await page.getByRole('button', { name: 'Register with Dashboard' }).click();
    const busy = page.getByRole('button', { name: 'Registering...' });
    await visible(busy);
    expect(await busy.isDisabled()).toBe(true);
    await release(page, 'register', { value: { agent_id: 'agent-1', success: true } });
    const box = page.getByText('Successfully registered with dashboard!', { exact: true });
    await visible(box);
    await visible(page.getByRole('status', { name: 'Dashboard status' }).getByText('Connected to Dashboard', { exact: true }));
    const key = page.getByLabel('API Key');
    expect(await key.inputValue()).toBe('********');
    expect(await key.getAttribute('readonly')).not.toBeNull();
    await visible(page.getByText('Your API key is stored securely. It was shown only once during registration.', { exact: true }));
    await hidden(page.getByRole('button', { name: 'Register with Dashboard' }));
    expect((await calls(page, 'register_with_dashboard')).map((c) => c.args)).toEqual([{}]);
    await screenshot(page, 'settings-registered-1200x800');

    await page.clock.runFor(2999);
    await visible(box);
    await page.clock.runFor(1);
    await hidden(box);
    await close();
  });

  it.each([
    ['an unsuccessful answer', { value: { agent_id: '', success: false } }, 'Registration failed'],
    ['a command failure', { error: 'Dashboard is disabled' }, 'Registration failed'],
    ['an error of the page', { throws: 'bridge gone' }, 'bridge gone'],
  ] as Array<[string, Reply, string]>)('%s shows its text', async (_label, reply, text) => {
    const { page } = await openSettings({
      get_dashboard_status: [{ value: dashboard({ url: 'http://localhost:3001', enabled: true }) }],
      register_with_dashboard: [reply],
    });
    await page.getByRole('button', { name: 'Register with Dashboard' }).click();
    await visible(dashError(page, text));
    await visible(page.getByRole('button', { name: 'Register with Dashboard' }));
    expect(await page.getByText('Successfully registered with dashboard!').count()).toBe(0);
    expect(await calls(page, 'get_dashboard_status')).toHaveLength(1);
  });
});

describe('saving the dashboard configuration', () => {
  it('sends the URL as typed and the flag, reloads the status, and each success restarts the 3-second timer', async () => {
    const start = new Date('2026-03-10T12:00:00Z');
    const { page, close } = await openSettings(
      {
        get_dashboard_status: [
          { value: dashboard({ url: 'http://localhost:3001', enabled: true, has_api_key: true }) },
          { value: dashboard({ url: ' http://dash:9000 ', enabled: false, has_api_key: true }) },
        ],
        set_dashboard_config: [{ hold: 'save' }, { value: null }],
      },
      { clock: start },
    );
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    await visible(page.getByRole('status', { name: 'Dashboard status' }).getByText('Not Registered', { exact: true }));
    await page.getByLabel('Dashboard Server URL').fill(' http://dash:9000 ');
    await page.getByLabel('Enable Dashboard Connection').uncheck();
    await page.getByRole('button', { name: 'Save Dashboard Config' }).click();
    const busy = page.getByRole('button', { name: 'Saving...' });
    await visible(busy);
    expect(await busy.isDisabled()).toBe(true);
    expect(await page.getByLabel('Dashboard Server URL').isDisabled()).toBe(true);
    expect(await page.getByLabel('Enable Dashboard Connection').isDisabled()).toBe(true);
    await release(page, 'save', { value: null });
    const box = page.getByText('Dashboard configuration saved!', { exact: true });
    await visible(box);
    await visible(page.getByText('Dashboard Connection Disabled', { exact: true }));
    expect((await calls(page, 'set_dashboard_config')).map((c) => c.args)).toEqual([{ url: ' http://dash:9000 ', enabled: false }]);

    await page.clock.runFor(2000);
    await page.getByRole('button', { name: 'Save Dashboard Config' }).click();
    await page.clock.runFor(2000);
    await visible(box);
    await page.clock.runFor(1000);
    await hidden(box);
    expect(await calls(page, 'set_dashboard_config')).toHaveLength(2);
    await close();
  });

  it('a failure shows "Failed to save dashboard config"; an empty URL is sent empty', async () => {
    const { page } = await openSettings({
      get_dashboard_status: [{ value: dashboard({ url: 'http://localhost:3001', enabled: true }) }],
      set_dashboard_config: [{ error: 'Failed to save dashboard config: read-only' }],
    });
    await visible(page.getByLabel('Dashboard Server URL'));
    await page.getByLabel('Dashboard Server URL').fill('');
    await page.getByRole('button', { name: 'Save Dashboard Config' }).click();
    await visible(dashError(page, 'Failed to save dashboard config'));
    expect((await calls(page, 'set_dashboard_config')).map((c) => c.args)).toEqual([{ url: '', enabled: true }]);
    expect(await page.getByText('Dashboard configuration saved!').count()).toBe(0);
  });
});
