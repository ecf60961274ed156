// Where the Settings view tells the outcome of its buttons: one message at a
// time, beside the button that caused it, and no button moves when it shows.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Session, hidden, screenshot, until, visible, type Script } from './harness';
import { dashboard } from './records';

const session = new Session();
beforeAll(() => session.start());
afterAll(() => session.stop());

const STORE: Script = { get_setting: [{ store: true }], set_setting: [{ store: true }] };
const UNREGISTERED = dashboard({ url: 'http://localhost:3001', enabled: true });
const REGISTERED = dashboard({ url: 'http://localhost:3001', enabled: true, has_api_key: true, is_registered: true });

const SAVE = 'Save Settings';
const SAVE_DASHBOARD = 'Save Dashboard Config';
const REGISTER = 'Register with Dashboard';
const SAVED = 'Settings saved successfully.';
const SAVE_FAILED = 'Failed to save settings';
const DASHBOARD_SAVED = 'Dashboard configuration saved!';
const DASHBOARD_FAILED = 'Failed to save dashboard config';
const REGISTERED_TEXT = 'Successfully registered with dashboard!';
const REGISTER_FAILED = 'Registration failed';
const LOAD_FAILED = 'Failed to load settings';

// Once the view is ready the clock is paused, so that no success box goes away by itself mid-test.
async function openSettings(script: Script, size = { width: 1200, height: 800 }): Promise<{ page: Page; close: () => Promise<void> }> {
  const start = new Date('2026-03-10T12:00:00Z');
  const opened = await session.open(
    { get_dashboard_status: [{ value: dashboard() }], ...STORE, ...script },
    { clock: start, ...size },
  );
  await opened.page.getByRole('button', { name: 'Settings', exact: true }).click();
  await visible(opened.page.getByRole('button', { name: SAVE, exact: true }));
  await visible(opened.page.getByRole('status', { name: 'Dashboard status' }));
  await opened.page.clock.pauseAt(new Date(start.getTime() + 60_000));
  return opened;
}

// The texts of the outcome messages a person sees now (the dashboard's status box is no message).
function shownMessages(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('main [role=alert], main [role=status]')]
      .filter((e) => e.getAttribute('aria-label') !== 'Dashboard status')
      .filter((e) => e.checkVisibility({ visibilityProperty: true, opacityProperty: true }))
      .map((e) => (e.textContent ?? '').trim()),
  );
}

async function expectOnly(page: Page, text: string): Promise<void> {
  await visible(page.getByText(text, { exact: true }));
  let shown: string[] = [];
  await until(
    async () => {
      shown = await shownMessages(page);
      return shown.length === 1 && shown[0] === text;
    },
    `only "${text}" shown`,
  ).catch(() => {
    throw new Error(`expected only "${text}", shown: ${JSON.stringify(shown)}`);
  });
}

function press(page: Page, button: string): Promise<void> {
  return page.getByRole('button', { name: button, exact: true }).click();
}

describe('one message at a time', () => {
  it.each([
    ['saving succeeds, then fails', { set_setting: [{ store: true }, { store: true }, { store: true }, { store: true }, { store: true }, { error: 'Failed to set setting: disk full' }] }, [
      [SAVE, SAVED],
      [SAVE, SAVE_FAILED],
    ]],
    ['saving fails, then succeeds', { set_setting: [{ error: 'Failed to set setting: locked' }, { store: true }] }, [
      [SAVE, SAVE_FAILED],
      [SAVE, SAVED],
    ]],
    ['the dashboard configuration is saved, then fails', { set_dashboard_config: [{ value: null }, { error: 'Failed to save dashboard config: read-only' }] }, [
      [SAVE_DASHBOARD, DASHBOARD_SAVED],
      [SAVE_DASHBOARD, DASHBOARD_FAILED],
    ]],
    ['registering fails, then the settings are saved, then the dashboard configuration', {
      get_dashboard_status: [{ value: UNREGISTERED }],
      register_with_dashboard: [{ error: 'Dashboard is disabled' }],
      set_dashboard_config: [{ value: null }],
    }, [
      [REGISTER, REGISTER_FAILED],
      [SAVE, SAVED],
      [SAVE_DASHBOARD, DASHBOARD_SAVED],
    ]],
    ['the settings are saved, then saving the dashboard configuration fails, then registering succeeds', {
      get_dashboard_status: [{ value: UNREGISTERED }, { value: REGISTERED }],
      set_dashboard_config: [{ error: 'Failed to save dashboard config: read-only' }],
      register_with_dashboard: [{ value: { agent_id: 'agent-1', success: true } }],
    }, [
      [SAVE, SAVED],
      [SAVE_DASHBOARD, DASHBOARD_FAILED],
      [REGISTER, REGISTERED_TEXT],
    ]],
    ['the load fails, then saving succeeds', { get_setting: [{ error: 'Failed to get setting: locked' }, { store: true }] }, [
      ['', LOAD_FAILED],
      [SAVE, SAVED],
    ]],
  ] as Array<[string, Script, Array<[string, string]>]>)('%s', async (_label, script, steps) => {
    const { page, close } = await openSettings(script);
    for (const [button, message] of steps) {
      if (button !== '') await press(page, button);
      await expectOnly(page, message);
    }
    await close();
  });
});

interface Placed {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Boxes of every button of the view, by name: where the viewport shows them, or
// where they lie in the document whatever its scrolling.
function buttonBoxes(page: Page, origin: 'viewport' | 'document' = 'viewport'): Promise<Record<string, Placed>> {
  return page.evaluate((inDocument) => {
    const out: Record<string, { x: number; y: number; width: number; height: number }> = {};
    const [dx, dy] = inDocument ? [window.scrollX, window.scrollY] : [0, 0];
    for (const b of document.querySelectorAll('main button')) {
      const r = b.getBoundingClientRect();
      out[(b.textContent ?? '').trim()] = { x: r.x + dx, y: r.y + dy, width: r.width, height: r.height };
    }
    return out;
  }, origin === 'document');
}

async function messageBox(page: Page, text: string): Promise<Placed> {
  const box = await page.getByText(text, { exact: true }).boundingBox();
  if (box === null) throw new Error(`"${text}" has no box`);
  return box;
}

// The gap between two boxes, 0 when they touch or overlap.
function gap(a: Placed, b: Placed): number {
  const dx = Math.max(0, a.x - (b.x + b.width), b.x - (a.x + a.width));
  const dy = Math.max(0, a.y - (b.y + b.height), b.y - (a.y + a.height));
  return Math.hypot(dx, dy);
}

describe('a message shows beside its button, and no button moves', () => {
  // [case, script, button, message, whether the view's other content stays as it was]
  it.each([
    ['saved', {}, SAVE, SAVED, true],
    ['saving failed', { set_setting: [{ error: 'Failed to set setting: disk full' }] }, SAVE, SAVE_FAILED, true],
    ['saved after a failed load', { get_setting: [{ error: 'Failed to get setting: locked' }, { store: true }] }, SAVE, SAVED, true],
    ['dashboard configuration saved', { set_dashboard_config: [{ value: null }] }, SAVE_DASHBOARD, DASHBOARD_SAVED, true],
    ['dashboard configuration failed', { set_dashboard_config: [{ error: 'Failed to save dashboard config: x' }] }, SAVE_DASHBOARD, DASHBOARD_FAILED, true],
    ['registering failed', { get_dashboard_status: [{ value: UNREGISTERED }], register_with_dashboard: [{ value: { agent_id: '', success: false } }] }, REGISTER, REGISTER_FAILED, true],
    // Registering changes the view itself: the key appears and the button goes.
    ['registered', { get_dashboard_status: [{ value: UNREGISTERED }, { value: REGISTERED }], register_with_dashboard: [{ value: { agent_id: 'agent-1', success: true } }] }, REGISTER, REGISTERED_TEXT, false],
  ] as Array<[string, Script, string, string, boolean]>)('%s, scrolled to the bottom', async (label, script, button, message, stays) => {
    const { page, close } = await openSettings(script, { width: 1200, height: 600 });
    if (script.get_setting) await visible(page.getByText(LOAD_FAILED, { exact: true }));
    // Chromium's scroll anchoring would make up for content moved above the view; the page
    // must keep its buttons in place without it.
    await page.evaluate(() => {
      document.documentElement.style.overflowAnchor = 'none';
      window.scrollTo(0, document.documentElement.scrollHeight);
    });
    await until(async () => (await page.evaluate(() => window.scrollY)) > 0, 'the view scrolled');
    const target = page.getByRole('button', { name: button, exact: true });
    const before = await buttonBoxes(page);
    const pressed = before[button];
    expect(pressed, `${button} is a button of the view`).toBeDefined();
    expect(pressed!.y >= 0 && pressed!.y + pressed!.height <= 600, `${button} is in view before the click`).toBe(true);

    await target.click();
    await visible(page.getByText(message, { exact: true }));
    if (stays) await visible(target);
    await screenshot(page, `settings-message-${label.replaceAll(' ', '-')}`, { fullPage: false });

    if (stays) expect(await buttonBoxes(page)).toEqual(before);
    const shown = await messageBox(page, message);
    expect(shown.y >= 0 && shown.y + shown.height <= 600, `"${message}" is within the viewport: ${JSON.stringify(shown)}`).toBe(true);
    expect(gap(shown, pressed!), `"${message}" is beside ${button}: ${JSON.stringify(shown)} vs ${JSON.stringify(pressed)}`).toBeLessThanOrEqual(24);
    await close();
  });
});

describe('changing a field moves no button', () => {
  const ENABLE = 'Enable Dashboard Connection';
  // [case, dashboard status, the change, whether "Register with Dashboard" shows after it, viewport]
  it.each([
    ['ticking "Enable" with a URL and no key', dashboard({ url: 'http://localhost:3001' }), (p: Page) => p.getByLabel(ENABLE).check(), true, { width: 1200, height: 800 }],
    ['ticking "Enable" at 800 × 600', dashboard({ url: 'http://localhost:3001' }), (p: Page) => p.getByLabel(ENABLE).check(), true, { width: 800, height: 600 }],
    ['unticking "Enable"', UNREGISTERED, (p: Page) => p.getByLabel(ENABLE).uncheck(), false, { width: 1200, height: 800 }],
    ['typing a URL while "Enable" is ticked', dashboard({ enabled: true }), (p: Page) => p.getByLabel('Dashboard Server URL').fill('http://localhost:3001'), true, { width: 1200, height: 800 }],
    ['emptying the URL', UNREGISTERED, (p: Page) => p.getByLabel('Dashboard Server URL').fill(''), false, { width: 1200, height: 800 }],
    ['ticking "Enable" with a key stored', dashboard({ url: 'http://localhost:3001', has_api_key: true }), (p: Page) => p.getByLabel(ENABLE).check(), false, { width: 1200, height: 800 }],
    ['ticking "Auto-start on Login"', UNREGISTERED, (p: Page) => p.getByLabel('Auto-start on Login').check(), true, { width: 1200, height: 800 }],
  ] as Array<[string, ReturnType<typeof dashboard>, (p: Page) => Promise<void>, boolean, { width: number; height: number }]>)(
    '%s',
    async (label, status, change, registerAfter, size) => {
      const { page, close } = await openSettings({ get_dashboard_status: [{ value: status }] }, size);
      await page.evaluate(() => void (document.documentElement.style.overflowAnchor = 'none'));
      await visible(page.getByRole('button', { name: SAVE_DASHBOARD, exact: true }));
      const before = await buttonBoxes(page, 'document');
      await change(page);
      const register = page.getByRole('button', { name: REGISTER, exact: true });
      await (registerAfter ? visible(register) : hidden(register));
      await screenshot(page, `settings-change-${label.replace(/\W+/g, '-')}`);
      const after = await buttonBoxes(page, 'document');
      for (const name of [SAVE_DASHBOARD, SAVE]) expect(after[name], name).toBeDefined();
      for (const [name, box] of Object.entries(before)) if (name in after) expect(after[name], `${name} stays where it was`).toEqual(box);
      if (registerAfter) {
        const shown = after[REGISTER]!;
        for (const [name, box] of Object.entries(before))
          if (name !== REGISTER) expect(gap(shown, box) > 0 || box.width === 0, `${REGISTER} stands where ${name} was`).toBe(true);
      }
      await close();
    },
  );
});

describe('no room is kept for a button that is away', () => {
  // [case, dashboard status, whether "Register with Dashboard" shows]
  it.each([
    ['unticked, at 1200 × 800', dashboard({ url: 'http://localhost:3001' }), false, { width: 1200, height: 800 }],
    ['unticked, at 800 × 600', dashboard({ url: 'http://localhost:3001' }), false, { width: 800, height: 600 }],
    ['ticked, at 1200 × 800', UNREGISTERED, true, { width: 1200, height: 800 }],
    ['ticked, at 800 × 600', UNREGISTERED, true, { width: 800, height: 600 }],
  ] as Array<[string, ReturnType<typeof dashboard>, boolean, { width: number; height: number }]>)('%s', async (_label, status, shown, size) => {
    const { page, close } = await openSettings({ get_dashboard_status: [{ value: status }] }, size);
    const register = page.getByRole('button', { name: REGISTER, exact: true });
    await (shown ? visible(register) : hidden(register));
    const box = async (l: ReturnType<Page['getByText']>) => (await l.boundingBox())!;
    const checkbox = await box(page.getByText('Enable Dashboard Connection', { exact: true }));
    const save = await box(page.getByRole('button', { name: SAVE_DASHBOARD, exact: true }));
    const startup = await box(page.getByRole('heading', { name: 'Startup' }));
    // The button follows the fields as the fields follow each other, and the next section
    // follows the button as sections follow each other (with a short hint's height, at most).
    expect(save.y - (checkbox.y + checkbox.height), 'from the fields to the button').toBeLessThanOrEqual(24);
    expect(startup.y - (save.y + save.height), 'from the button to the next section').toBeLessThanOrEqual(64);
    await close();
  });
});
