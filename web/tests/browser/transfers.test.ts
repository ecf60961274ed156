import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Session, calls, emit, headsGiven, hidden, listenerCount, release, screenshot, setReplies, until, visible, type Reply } from './harness';
import type { TransferRecord } from '../../src/types';
import { transfer } from './records';

const session = new Session();
beforeAll(() => session.start());
afterAll(() => session.stop());

const minutesAgo = (m: number) => new Date(Date.now() - m * 60_000).toISOString();

// Made afresh for each test, so that the ages read as written however long the run.
const makeList = (): TransferRecord[] => [
  transfer({ id: 't-run', status: 'running', protocol: 'sftp', source: 'user@host:/srv/big.iso', destination: '/backup/big.iso', bytes_total: 4096, bytes_transferred: 1024, created_at: minutesAgo(2) }),
  transfer({ id: 't-queue', status: 'queued', protocol: 'local', source: '/data/queued.txt', created_at: minutesAgo(1) }),
  transfer({ id: 't-done', status: 'completed', protocol: 'ftp', source: '/data/done.txt', bytes_total: 1536, bytes_transferred: 1536, created_at: minutesAgo(180) }),
  transfer({ id: 't-fail', status: 'failed', protocol: 'ftps', source: '/data/fail.txt', error_message: 'Connection refused <b>x</b>', created_at: minutesAgo(60 * 24 * 3) }),
  transfer({ id: 't-pause', status: 'paused', protocol: 'local', source: '/data/paused.txt', bytes_total: null, bytes_transferred: 1048576, created_at: minutesAgo(30) }),
  transfer({ id: 't-dead', status: 'deadletter', protocol: 'local', source: '/data/dead.txt', created_at: minutesAgo(0) }),
];
let LIST = makeList();
beforeEach(() => {
  LIST = makeList();
});

async function openTransfers(script: Record<string, Reply[]>, size?: { width: number; height: number }): Promise<Page> {
  const { page } = await session.open(script, size ?? {});
  await page.getByRole('button', { name: 'Transfers', exact: true }).click();
  await visible(page.getByRole('heading', { name: 'Transfer History' }));
  return page;
}

const item = (page: Page, source: string) => page.getByRole('listitem').filter({ has: page.getByText(source, { exact: true }) });
// The order of the boxes, each named by the source it shows.
const sources = async (page: Page) =>
  (await page.getByRole('list', { name: 'Transfers' }).getByRole('listitem').allTextContents()).map(
    (text) => LIST.find((t) => text.includes(`${t.source}→`))?.source ?? text,
  );

describe('the transfer list', () => {
  it('shows each record with its protocol, badge, paths, progress, error and age', async () => {
    const page = await openTransfers({ list_transfers: [{ value: LIST }] });
    const run = item(page, 'user@host:/srv/big.iso');
    await visible(run);
    expect(await run.getByText('SFTP', { exact: true }).count()).toBe(1);
    await visible(run.getByText('running', { exact: true }));
    await visible(run.getByText('→ /backup/big.iso', { exact: true }));
    await visible(run.getByText('1 KB / 4 KB', { exact: true }));
    await visible(run.getByText('0.0%', { exact: true }));
    await visible(run.getByText('Created: 2 minutes ago', { exact: true }));
    await visible(run.getByRole('button', { name: 'Cancel' }));

    const done = item(page, '/data/done.txt');
    await visible(done.getByText('1.5 KB / 1.5 KB', { exact: true }));
    await visible(done.getByText('0.0%', { exact: true }));
    await visible(done.getByText('Created: 3 hours ago', { exact: true }));
    expect(await done.getByRole('button', { name: 'Cancel' }).count()).toBe(0);

    // No total: the transferred bytes alone.
    await visible(item(page, '/data/paused.txt').getByText('1 MB', { exact: true }));
    await visible(item(page, '/data/queued.txt').getByRole('button', { name: 'Cancel' }));
    expect(await item(page, '/data/queued.txt').getByRole('progressbar').count()).toBe(0);

    const fail = item(page, '/data/fail.txt');
    // The program's text is shown as text, never read as markup.
    await visible(fail.getByText('Error: Connection refused <b>x</b>', { exact: true }));
    await visible(fail.getByText('Created: 3 days ago', { exact: true }));
    expect(await fail.locator('b').count()).toBe(0);

    await visible(item(page, '/data/dead.txt').getByText('deadletter', { exact: true }));
    await visible(item(page, '/data/dead.txt').getByText('Created: just now', { exact: true }));
    await screenshot(page, 'transfers-1200x800');
    await page.setViewportSize({ width: 800, height: 600 });
    await screenshot(page, 'transfers-800x600');
  });

  it('sorts by date, status and protocol', async () => {
    const page = await openTransfers({ list_transfers: [{ value: LIST }] });
    await visible(item(page, '/data/dead.txt'));
    const cases: Array<[string, string[]]> = [
      ['status', ['/data/done.txt', '/data/dead.txt', '/data/fail.txt', '/data/paused.txt', '/data/queued.txt', 'user@host:/srv/big.iso']],
      ['protocol', ['/data/done.txt', '/data/fail.txt', '/data/queued.txt', '/data/paused.txt', '/data/dead.txt', 'user@host:/srv/big.iso']],
      ['date', ['/data/dead.txt', '/data/queued.txt', 'user@host:/srv/big.iso', '/data/paused.txt', '/data/done.txt', '/data/fail.txt']],
    ];
    for (const [sort, expected] of cases) {
      await page.getByLabel('Sort by:').selectOption(sort);
      await until(async () => JSON.stringify(await sources(page)) === JSON.stringify(expected), `sorted by ${sort}`);
    }
  });

  it('filters by status; the dead-letter record shows under "All" only', async () => {
    const page = await openTransfers({ list_transfers: [{ value: LIST }] });
    const cases: Array<[string, string[]]> = [
      ['Queued', ['/data/queued.txt']],
      ['Running', ['user@host:/srv/big.iso']],
      ['Paused', ['/data/paused.txt']],
      ['Completed', ['/data/done.txt']],
      ['Failed', ['/data/fail.txt']],
      ['All', ['/data/dead.txt', '/data/queued.txt', 'user@host:/srv/big.iso', '/data/paused.txt', '/data/done.txt', '/data/fail.txt']],
    ];
    for (const [button, expected] of cases) {
      await page.getByRole('button', { name: button, exact: true }).click();
      expect(await page.getByRole('button', { name: button, exact: true }).getAttribute('aria-pressed')).toBe('true');
      await until(async () => JSON.stringify(await sources(page)) === JSON.stringify(expected), `filter ${button}`);
    }
  });

  it('says so when a filter leaves nothing, and when there is nothing at all', async () => {
    const page = await openTransfers({ list_transfers: [{ value: [LIST[1]] }] });
    await page.getByRole('button', { name: 'Paused', exact: true }).click();
    await visible(page.getByText('No transfers match the current filter.', { exact: true }));
    const empty = await openTransfers({ list_transfers: [{ value: [] }] });
    await visible(empty.getByText('No transfers yet. Create your first transfer above.', { exact: true }));
    expect(await empty.getByText('Sort by:').count()).toBe(0);
  });

  it('follows live progress and ends the subscription when the view is left', async () => {
    const page = await openTransfers({ list_transfers: [{ value: LIST }], list_jobs: [{ value: [] }] });
    const run = item(page, 'user@host:/srv/big.iso');
    await visible(run.getByText('0.0%', { exact: true }));
    expect(await listenerCount(page, 'transfer:progress')).toBe(1);
    await emit(page, 'transfer:progress', { id: 't-run', bytes_transferred: 2048, bytes_total: 4096, percent: 50, status: 'running' });
    await visible(run.getByText('2 KB / 4 KB', { exact: true }));
    await visible(run.getByText('50.0%', { exact: true }));
    expect(await run.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('50');
    // The status stays as listed even when the event reports another.
    await emit(page, 'transfer:progress', { id: 't-done', bytes_transferred: 3072, bytes_total: 3072, percent: 100, status: 'completed' });
    await visible(item(page, '/data/done.txt').getByText('100.0%', { exact: true }));
    await visible(item(page, '/data/done.txt').getByText('3 KB / 3 KB', { exact: true }));
    // A total of none drops the " / ".
    await emit(page, 'transfer:progress', { id: 't-run', bytes_transferred: 5120, bytes_total: null, percent: 0, status: 'running' });
    await visible(run.getByText('5 KB', { exact: true }));
    await visible(run.getByText('running', { exact: true }));

    await page.getByRole('button', { name: 'Jobs', exact: true }).click();
    await visible(page.getByRole('heading', { name: 'Scheduled Jobs' }));
    expect(await listenerCount(page, 'transfer:progress')).toBe(0);
  });

  it('"Refresh" reloads, reading "Refreshing..." while the list loads; a failed load shows its text and "Retry"', async () => {
    const page = await openTransfers(
      { list_transfers: [{ value: [LIST[1]] }, { hold: 'reload' }, { error: 'Failed to get database connection: x' }, { value: LIST }] },
      { width: 800, height: 600 },
    );
    await visible(item(page, '/data/queued.txt'));
    await page.getByRole('button', { name: 'Refresh' }).click();
    const busy = page.getByRole('button', { name: 'Refreshing...' });
    await visible(busy);
    expect(await busy.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Create Transfer' }).isDisabled()).toBe(true);
    expect(await page.getByLabel('Source Path').isDisabled()).toBe(true);
    await release(page, 'reload', { value: [LIST[0]] });
    await visible(item(page, 'user@host:/srv/big.iso'));
    await hidden(item(page, '/data/queued.txt'));

    await page.getByRole('button', { name: 'Refresh' }).click();
    await visible(page.getByRole('alert').getByText('Failed to load transfers', { exact: true }));
    await visible(item(page, 'user@host:/srv/big.iso'));
    await screenshot(page, 'transfers-error-800x600');
    await page.getByRole('button', { name: 'Retry' }).click();
    await visible(item(page, '/data/dead.txt'));
    await hidden(page.getByRole('alert'));
    expect(await calls(page, 'list_transfers')).toHaveLength(4);
  });
});

describe('creating a transfer', () => {
  it('sends the trimmed paths and the protocol, reads "Creating Transfer..." meanwhile, then reloads and empties the paths', async () => {
    const page = await openTransfers({ list_transfers: [{ value: [] }, { value: [LIST[1]] }], create_transfer: [{ hold: 'create' }] });
    const button = page.getByRole('button', { name: 'Create Transfer' });
    await visible(button);
    const cases: Array<[string, string, boolean]> = [
      ['', '', true],
      ['/a', '', true],
      ['   ', '/b', true],
      ['/a', ' \t ', true],
      ['  /data/in.txt ', ' /backup/out.txt  ', false],
    ];
    for (const [source, destination, disabled] of cases) {
      await page.getByLabel('Source Path').fill(source);
      await page.getByLabel('Destination Path').fill(destination);
      expect(await button.isDisabled(), `${JSON.stringify(source)} ${JSON.stringify(destination)}`).toBe(disabled);
    }
    expect(await page.getByLabel('Source Path').getAttribute('placeholder')).toBe('/path/to/source or user@host:/path');
    expect(await page.getByLabel('Destination Path').getAttribute('placeholder')).toBe('/path/to/destination');
    await page.getByLabel('Protocol').selectOption({ label: 'SFTP' });
    await page.getByLabel('Destination Path').press('Enter');
    const busy = page.getByRole('button', { name: 'Creating Transfer...' });
    await visible(busy);
    expect(await busy.isDisabled()).toBe(true);
    expect(await page.getByLabel('Source Path').isDisabled()).toBe(true);
    expect(await page.getByLabel('Protocol').isDisabled()).toBe(true);
    await release(page, 'create', { value: 'new-id' });
    await visible(item(page, '/data/queued.txt'));
    expect((await calls(page, 'create_transfer')).map((c) => c.args)).toEqual([
      { req: { protocol: 'sftp', source: '/data/in.txt', destination: '/backup/out.txt' } },
    ]);
    expect(await page.getByLabel('Source Path').inputValue()).toBe('');
    expect(await page.getByLabel('Destination Path').inputValue()).toBe('');
    expect(await page.getByLabel('Protocol').inputValue()).toBe('sftp');
    expect(await calls(page, 'list_transfers')).toHaveLength(2);
  });

  it('a failed creation shows "Failed to create transfer", keeps the list and empties the paths', async () => {
    const page = await openTransfers({ list_transfers: [{ value: [LIST[1]] }], create_transfer: [{ error: 'Failed to create transfer: disk full' }] });
    await page.getByLabel('Source Path').fill('/a');
    await page.getByLabel('Destination Path').fill('/b');
    await page.getByRole('button', { name: 'Create Transfer' }).click();
    await visible(page.getByRole('alert').getByText('Failed to create transfer', { exact: true }));
    await visible(item(page, '/data/queued.txt'));
    expect(await page.getByLabel('Source Path').inputValue()).toBe('');
    expect(await calls(page, 'list_transfers')).toHaveLength(1);
  });
});

describe('cancelling', () => {
  it('turns the badge red "failed" without reloading, or shows "Failed to cancel transfer"', async () => {
    const page = await openTransfers({ list_transfers: [{ value: LIST }], cancel_transfer: [{ value: null }, { error: 'Failed to cancel transfer: not found' }] });
    const queued = item(page, '/data/queued.txt');
    await queued.getByRole('button', { name: 'Cancel' }).click();
    await visible(queued.getByText('failed', { exact: true }));
    expect(await queued.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
    expect(await queued.getByText('failed', { exact: true }).evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(
      await item(page, '/data/fail.txt').getByText('failed', { exact: true }).evaluate((e) => getComputedStyle(e).backgroundColor),
    );
    const run = item(page, 'user@host:/srv/big.iso');
    await run.getByRole('button', { name: 'Cancel' }).click();
    await visible(page.getByRole('alert').getByText('Failed to cancel transfer', { exact: true }));
    await visible(run.getByText('running', { exact: true }));
    expect((await calls(page, 'cancel_transfer')).map((c) => c.args)).toEqual([{ id: 't-queue' }, { id: 't-run' }]);
    expect(await calls(page, 'list_transfers')).toHaveLength(1);
    await setReplies(page, 'list_transfers', [{ value: [] }]);
    await page.getByRole('button', { name: 'Retry' }).click();
    await visible(page.getByText('No transfers yet. Create your first transfer above.'));
  });
});

// A view that is left drops the list it was loading; opened again while that list is on its way,
// it takes the same answer rather than asking for another.
describe('a long list whose newest rows come first', () => {
  it('draws them in a view with no list yet; a list that then fails shows none; a shown list stays until the new one came', async () => {
    const page = await openTransfers({
      list_transfers: [
        { hold: 'broken', head: [LIST[3]!] },
        { hold: 'whole', head: [LIST[5]!, LIST[1]!] },
        { hold: 'again', head: [LIST[2]!] },
      ],
    });
    // Drawn before the list has come, still loading; the list then fails: none of it stays.
    await visible(item(page, '/data/fail.txt'));
    await visible(page.getByRole('button', { name: 'Refreshing...' }));
    await release(page, 'broken', { error: 'Failed to collect transfers: row 7' });
    await visible(page.getByRole('alert').getByText('Failed to load transfers', { exact: true }));
    await visible(page.getByText('No transfers yet. Create your first transfer above.', { exact: true }));
    await hidden(item(page, '/data/fail.txt'));

    await page.getByRole('button', { name: 'Retry' }).click();
    await until(async () => (await sources(page)).length === 2, 'the first rows drawn');
    expect(await sources(page)).toEqual(['/data/dead.txt', '/data/queued.txt']);
    await visible(page.getByRole('button', { name: 'Refreshing...' }));
    await release(page, 'whole', { value: LIST });
    await visible(item(page, '/data/done.txt'));
    expect(await sources(page)).toHaveLength(LIST.length);

    // A reload of a list that is shown keeps it until the new list came, first rows or not.
    await page.getByRole('button', { name: 'Refresh' }).click();
    await until(async () => (await headsGiven(page)) === 3, 'the reload\'s first rows handed to the page');
    expect(await sources(page)).toHaveLength(LIST.length);
    await release(page, 'again', { value: [LIST[2]!] });
    await until(async () => (await sources(page)).length === 1, 'the new list drawn');
    expect(await sources(page)).toEqual(['/data/done.txt']);
    expect(await calls(page, 'list_transfers')).toHaveLength(3);
  });
});

describe('leaving while the list loads', () => {
  it('asks once for a list on its way, shows it in the view opened again, and asks anew after', async () => {
    const page = await openTransfers({ list_transfers: [{ hold: 'first' }, { value: [LIST[0]] }] });
    for (const view of ['Home', 'Transfers', 'Jobs', 'Transfers']) await page.getByRole('button', { name: view, exact: true }).click();
    await visible(page.getByRole('heading', { name: 'Transfer History' }));
    expect(await calls(page, 'list_transfers')).toHaveLength(1);
    await release(page, 'first', { value: LIST });
    await visible(item(page, '/data/queued.txt'));
    expect(await sources(page)).toHaveLength(LIST.length);

    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByRole('button', { name: 'Transfers', exact: true }).click();
    await visible(item(page, 'user@host:/srv/big.iso'));
    expect(await calls(page, 'list_transfers')).toHaveLength(2);
    expect(await sources(page)).toEqual(['user@host:/srv/big.iso']);
  });
});

// What the user did while a list loads stays done: the list that arrives was asked before it.
describe('cancelling while the list loads', () => {
  it('keeps a row cancelled while its list came, head and whole list alike', async () => {
    const page = await openTransfers({
      list_transfers: [{ hold: 'whole', head: [LIST[1]!, LIST[0]!] }, { value: LIST }],
      cancel_transfer: [{ value: null }],
    });
    const queued = item(page, '/data/queued.txt');
    await visible(queued);
    await visible(page.getByRole('button', { name: 'Refreshing...' }));
    await queued.getByRole('button', { name: 'Cancel' }).click();
    await visible(queued.getByText('failed', { exact: true }));
    await screenshot(page, 'transfers-cancel-during-load', { fullPage: false });
    // The whole list was asked before the cancel: it still says queued.
    await release(page, 'whole', { value: LIST });
    await visible(item(page, '/data/done.txt'));
    await visible(queued.getByText('failed', { exact: true }));
    expect(await queued.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
    await screenshot(page, 'transfers-cancel-after-load', { fullPage: false });
    expect(await calls(page, 'list_transfers')).toHaveLength(1);
  });

  it('asks again for a list asked after a cancel rather than take one asked before it', async () => {
    const page = await openTransfers({
      list_transfers: [{ value: LIST }, { hold: 'before' }, { value: LIST.map((t) => (t.id === 't-queue' ? { ...t, status: 'failed' } : t)) }],
      cancel_transfer: [{ value: null }],
    });
    const queued = item(page, '/data/queued.txt');
    await visible(queued);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await visible(page.getByRole('button', { name: 'Refreshing...' }));
    await queued.getByRole('button', { name: 'Cancel' }).click();
    await visible(queued.getByText('failed', { exact: true }));
    // The view opened again asks after the cancel: not the list asked before it.
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByRole('button', { name: 'Transfers', exact: true }).click();
    await visible(page.getByRole('heading', { name: 'Transfer History' }));
    await until(async () => (await calls(page, 'list_transfers')).length === 3, 'a list asked anew');
    await visible(queued.getByText('failed', { exact: true }));
    await release(page, 'before', { value: LIST });
    expect(await queued.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
  });
});
