import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DIST, Session, calls, hidden, release, screenshot, until, violations, visible } from './harness';
import { transfer } from './records';

const session = new Session();
beforeAll(() => session.start());
afterAll(() => session.stop());

const TEAL = 'rgb(0, 217, 192)';
const BRAND = 'rgb(15, 76, 117)';
const NAV = ['Home', 'Transfers', 'Jobs', 'Settings'];

describe('the documents', () => {
  it('index.html is the bare start page with one hashed script and one style sheet', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>Orvanta Agent<\/title>/);
    expect(html).toMatch(/<link rel="icon" type="image\/svg\+xml" href="\/favicon.svg"/);
    expect(html.match(/<script type="module"[^>]* src="\/assets\/index-[\w-]+\.js"><\/script>/g)).toHaveLength(1);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html.match(/<link rel="stylesheet"[^>]* href="\/assets\/[\w-]+\.css">/g)).toHaveLength(1);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html).not.toMatch(/style=|https?:\/\//);
  });

  it('the icon is drawn as described', () => {
    const svg = readFileSync(join(DIST, 'favicon.svg'), 'utf8');
    for (const part of [
      'viewBox="0 0 32 32"',
      '<rect width="32" height="32" rx="6" fill="#0F4C75"/>',
      '<rect x="8" y="6" width="16" height="20" rx="2" fill="#FFFFFF"/>',
      'd="M12 13 L18 16 L12 19 M18 16 L10 16"',
      'stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"',
      '<circle cx="11" cy="25" r="1" fill="#0F4C75"/>',
      '<circle cx="16" cy="25" r="1" fill="#0F4C75"/>',
      '<circle cx="21" cy="25" r="1" fill="#0F4C75"/>',
    ])
      expect(svg).toContain(part);
  });

  it('loads under the strict policy, from its own origin only, and tells of its first paint once', async () => {
    const { page, foreignRequests } = await session.open({});
    await visible(page.getByRole('heading', { name: 'Welcome to Orvanta Agent' }));
    await until(async () => (await page.evaluate(() => (window as any).__fake.firstPaints.length)) === 1, 'first paint');
    expect(await violations(page)).toEqual([]);
    expect(foreignRequests).toEqual([]);
    expect(await calls(page)).toEqual([]);
    const icon = await page.request.get(`${session.server.url}favicon.svg`);
    expect(icon.ok()).toBe(true);
  });
});

describe('navigation', () => {
  it('starts at Home with its button highlighted and the others grey', async () => {
    const { page } = await session.open({});
    await visible(page.getByRole('heading', { name: 'Welcome to Orvanta Agent' }));
    await visible(
      page.getByText(
        'This is the home page. Navigate to the Transfers page to manage file transfers, or the Jobs page to manage scheduled jobs.',
        { exact: true },
      ),
    );
    expect(await page.getByRole('heading', { name: 'Orvanta Agent', exact: true }).evaluate((e) => getComputedStyle(e).color)).toBe(BRAND);
    for (const name of NAV) {
      const button = page.getByRole('button', { name, exact: true });
      const look = await button.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]);
      if (name === 'Home') expect(look).toEqual([TEAL, 'rgb(255, 255, 255)']);
      else expect(look[0]).not.toBe(TEAL);
    }
    expect(await page.getByRole('textbox').count()).toBe(0);
    await screenshot(page, 'home-1200x800');
    await page.setViewportSize({ width: 800, height: 600 });
    await screenshot(page, 'home-800x600');
  });

  it('moves the highlight and loads a view anew each time it opens', async () => {
    const { page } = await session.open({ list_transfers: [{ value: [] }], list_jobs: [{ value: [] }] });
    await page.getByRole('button', { name: 'Transfers', exact: true }).click();
    await visible(page.getByText('No transfers yet. Create your first transfer above.'));
    expect(await page.getByRole('button', { name: 'Transfers', exact: true }).getAttribute('aria-current')).toBe('page');
    expect(await page.getByRole('button', { name: 'Home', exact: true }).getAttribute('aria-current')).toBeNull();
    await hidden(page.getByRole('heading', { name: 'Welcome to Orvanta Agent' }));

    await page.getByRole('button', { name: 'Jobs', exact: true }).click();
    await visible(page.getByText('No scheduled jobs yet. Create your first job above.'));
    await page.getByRole('button', { name: 'Transfers', exact: true }).click();
    await visible(page.getByText('No transfers yet. Create your first transfer above.'));
    expect((await calls(page)).map((c) => c.command)).toEqual(['list_transfers', 'list_jobs', 'list_transfers']);
  });

  it('asks a view\'s list as the view is chosen, once while it is on its way, and anew once it came', async () => {
    const { page } = await session.open({
      list_transfers: [{ hold: 'list' }, { value: [transfer({ id: 'b', source: '/data/second.txt' })] }],
      list_jobs: [{ value: [] }],
    });
    const nav = (name: string) => page.getByRole('button', { name, exact: true }).click();
    await nav('Transfers');
    await nav('Home');
    await nav('Transfers');
    await nav('Jobs');
    await visible(page.getByText('No scheduled jobs yet. Create your first job above.'));
    await nav('Transfers');
    expect((await calls(page)).map((c) => c.command)).toEqual(['list_transfers', 'list_jobs']);
    await release(page, 'list', { value: [transfer({ id: 'a', source: '/data/first.txt' })] });
    await visible(page.getByText('/data/first.txt'));
    // Left and chosen again once the list came: asked anew, and the view shows the new answer.
    await nav('Home');
    await nav('Transfers');
    await visible(page.getByText('/data/second.txt'));
    expect((await calls(page, 'list_transfers')).length).toBe(2);
  });

  it('discards a view\'s form entries when it is left', async () => {
    const { page } = await session.open({ list_transfers: [{ value: [] }] });
    await page.getByRole('button', { name: 'Transfers', exact: true }).click();
    await page.getByLabel('Source Path').fill('/tmp/a');
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByRole('button', { name: 'Transfers', exact: true }).click();
    await visible(page.getByText('No transfers yet. Create your first transfer above.'));
    expect(await page.getByLabel('Source Path').inputValue()).toBe('');
  });

  it('works by keyboard', async () => {
    const { page } = await session.open({ list_jobs: [{ value: [] }] });
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Jobs');
    await page.keyboard.press('Enter');
    await visible(page.getByText('No scheduled jobs yet. Create your first job above.'));
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Settings');
  });
});

describe('the view guard', () => {
  it('shows the failure of a view while drawing, keeps the bar usable, and "Try Again" draws it anew', async () => {
    // A record the view cannot draw (no protocol), then a sound one.
    const broken = { ...transfer({ id: 'x' }), protocol: null };
    const { page } = await session.open({
      list_transfers: [{ value: [broken] }, { value: [transfer({ id: 'ok', source: '/data/fine.txt' })] }],
    });
    await page.getByRole('button', { name: 'Transfers', exact: true }).click();
    await visible(page.getByRole('heading', { name: 'Something went wrong' }));
    await visible(page.getByText(/Cannot read properties of null/));
    await screenshot(page, 'guard-1200x800');
    await page.getByRole('button', { name: 'Try Again' }).click();
    await visible(page.getByText('/data/fine.txt', { exact: true }));
    await hidden(page.getByRole('heading', { name: 'Something went wrong' }));
    expect(await calls(page, 'list_transfers')).toHaveLength(2);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await visible(page.getByRole('heading', { name: 'Welcome to Orvanta Agent' }));
  });
});
