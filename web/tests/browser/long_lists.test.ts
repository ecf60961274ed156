// Twenty thousand transfers and five thousand jobs: the views draw only the
// boxes near the window, a progress payload changes its own box and nothing
// else, and every box stays reachable by scrolling and by the keyboard. How
// fast they answer is measured by the page's benchmark, not here.
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Session, emit, hidden, screenshot, setReplies, until, visible } from './harness';
import { installMany, type ManyKind } from './records';

const session = new Session();
beforeAll(() => session.start());
afterAll(() => session.stop());

const TRANSFERS = 20_000;
const JOBS = 5_000;
// Far fewer boxes than records: what the window shows and a margin around it.
const DRAWN_AT_MOST = 60;

const SIZES = [
  { width: 1200, height: 800 },
  { width: 800, height: 600 },
];

const VIEWS = {
  transfers: { button: 'Transfers', heading: 'Transfer History', list: 'Transfers', command: 'list_transfers', count: TRANSFERS, text: (i: number) => `/data/file-${i}.bin` },
  jobs: { button: 'Jobs', heading: 'Scheduled Jobs', list: 'Jobs', command: 'list_jobs', count: JOBS, text: (i: number) => `Job ${i}` },
} as const;
type ViewKey = keyof typeof VIEWS;

async function openMany(view: ViewKey, size: { width: number; height: number }): Promise<{ page: Page; list: Locator }> {
  const v = VIEWS[view];
  const { page } = await session.open({}, size);
  await page.evaluate(installMany, [v.command as ManyKind, v.count] as const);
  await page.getByRole('button', { name: v.button, exact: true }).click();
  await visible(page.getByRole('heading', { name: v.heading }));
  const list = page.getByRole('list', { name: v.list });
  await visible(list.getByText(v.text(0), { exact: true }));
  return { page, list };
}

// The boxes in the document now, each by its place in the list (1-based) and the size it gives the list.
function drawn(list: Locator): Promise<Array<{ at: number; of: number }>> {
  return list.evaluate((ul) =>
    [...ul.querySelectorAll(':scope > li')].map((li) => ({ at: Number(li.getAttribute('aria-posinset')), of: Number(li.getAttribute('aria-setsize')) })),
  );
}

// The focused box: its place in the list, its text, and whether the window shows it whole.
function focused(page: Page): Promise<{ at: number; text: string; inView: boolean } | null> {
  return page.evaluate(() => {
    const li = document.activeElement?.closest('li');
    if (!li) return null;
    const r = li.getBoundingClientRect();
    return { at: Number(li.getAttribute('aria-posinset')), text: li.textContent ?? '', inView: r.top >= 0 && r.bottom <= window.innerHeight };
  });
}

async function expectFocusedAt(page: Page, view: ViewKey, at: number): Promise<void> {
  let now: Awaited<ReturnType<typeof focused>> = null;
  await until(async () => {
    const f = await focused(page);
    now = f;
    return f !== null && f.at === at && f.inView;
  }, `box ${at} focused and in view`).catch(() => {});
  expect(now).toMatchObject({ at, inView: true });
  expect(now!.text).toContain(VIEWS[view].text(at - 1));
}

// Scrolls the window, as a scroll bar would, until the box at `at` (1-based) is drawn.
async function scrollToBox(page: Page, list: Locator, at: number): Promise<void> {
  for (let i = 0; i < 30; i++) {
    const boxes = await drawn(list);
    if (boxes.some((b) => b.at === at)) return;
    await page.evaluate(
      ([ul, target, first, last]) => {
        const r = ul.getBoundingClientRect();
        const average = r.height / Number(ul.querySelector('li')?.getAttribute('aria-setsize') ?? 1);
        const away = target < first ? target - first : target - last;
        window.scrollBy(0, away * average);
      },
      [await list.elementHandle(), at, boxes[0]?.at ?? 1, boxes.at(-1)?.at ?? 1] as const,
    );
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  }
  throw new Error(`box ${at} was never drawn`);
}

describe.each(Object.keys(VIEWS) as ViewKey[])('the %s view with a long list', (view) => {
  const v = VIEWS[view];

  it.each(SIZES)('draws only the boxes near the window, and every one by scrolling, at $width × $height', async (size) => {
    const { page, list } = await openMany(view, size);
    const first = await drawn(list);
    expect(first.length).toBeGreaterThan(0);
    expect(first.length).toBeLessThanOrEqual(DRAWN_AT_MOST);
    expect(first[0]).toEqual({ at: 1, of: v.count });
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth)).toBe(true);
    await screenshot(page, `long-${view}-top-${size.width}x${size.height}`, { fullPage: false });

    // The middle and the end, as a scroll bar takes the reader there.
    for (const share of [0.5, 1]) {
      await page.evaluate((s) => window.scrollTo(0, (document.documentElement.scrollHeight - window.innerHeight) * s), share);
      await until(async () => {
        const boxes = await drawn(list);
        return boxes.length > 0 && boxes.length <= DRAWN_AT_MOST && (share < 1 || boxes.at(-1)!.at === v.count);
      }, `the boxes at ${share * 100}% drawn`);
    }
    await visible(list.getByText(v.text(v.count - 1), { exact: true }));
    await screenshot(page, `long-${view}-end-${size.width}x${size.height}`, { fullPage: false });
  });

  // Page Up moves as far as Page Down, from the last box as from any other.
  it.each(SIZES)('moves a page at each Page Up from the end, as Page Down does, at $width × $height', async (size) => {
    const { page, list } = await openMany(view, size);
    await list.locator(':scope > li').first().focus();
    await expectFocusedAt(page, view, 1);
    await page.keyboard.press('PageDown');
    await until(async () => ((await focused(page))?.at ?? 1) > 1, 'a page down');
    const pageSize = (await focused(page))!.at - 1;
    expect(pageSize).toBeGreaterThanOrEqual(2);
    await page.keyboard.press('End');
    await expectFocusedAt(page, view, v.count);
    let at: number = v.count;
    const steps: number[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('PageUp');
      await until(async () => ((await focused(page))?.at ?? at) < at, `page up ${i + 1}`);
      const now = (await focused(page))!.at;
      steps.push(at - now);
      at = now;
      await expectFocusedAt(page, view, at);
    }
    for (const step of steps) {
      expect(step, `steps ${steps.join(', ')} against a page of ${pageSize}`).toBeGreaterThanOrEqual(2);
      expect(Math.abs(step - pageSize), `steps ${steps.join(', ')} against a page of ${pageSize}`).toBeLessThanOrEqual(1);
    }
    await screenshot(page, `long-${view}-page-up-${size.width}x${size.height}`, { fullPage: false });
  });

  it.each(SIZES)('reaches every box by the keyboard at $width × $height', async (size) => {
    const { page, list } = await openMany(view, size);
    // The list is one stop of the Tab key, after the controls above it.
    await page.getByRole('button', { name: 'Refresh', exact: true }).focus();
    for (let i = 0; i < 20 && (await focused(page)) === null; i++) await page.keyboard.press('Tab');
    await expectFocusedAt(page, view, 1);
    await page.keyboard.press('ArrowDown');
    await expectFocusedAt(page, view, 2);
    await page.keyboard.press('End');
    await expectFocusedAt(page, view, v.count);
    await screenshot(page, `long-${view}-keyboard-end-${size.width}x${size.height}`, { fullPage: false });
    await page.keyboard.press('ArrowUp');
    await expectFocusedAt(page, view, v.count - 1);
    await page.keyboard.press('Home');
    await expectFocusedAt(page, view, 1);
    await page.keyboard.press('PageDown');
    const paged = (await focused(page))!.at;
    expect(paged).toBeGreaterThan(2);
    await expectFocusedAt(page, view, paged);
    expect((await drawn(list)).length).toBeLessThanOrEqual(DRAWN_AT_MOST);

    // The focused box scrolled away, Tab still finds the list, at the boxes in the window.
    await page.keyboard.press('End');
    await expectFocusedAt(page, view, v.count);
    await page.evaluate(() => window.scrollTo(0, 0));
    await until(async () => (await drawn(list))[0]?.at === 1, 'the top of the list drawn again');
    await page.getByRole('button', { name: 'Refresh', exact: true }).focus();
    for (let i = 0; i < 20 && (await focused(page)) === null; i++) await page.keyboard.press('Tab');
    await expectFocusedAt(page, view, 1);
  });
});

describe('progress with twenty thousand transfers', () => {
  // Every box the document changes, by the transfer it shows.
  function watchChanges(list: Locator): Promise<void> {
    return list.evaluate((ul) => {
      const changed: string[] = [];
      (window as any).__changed = changed;
      new MutationObserver((records) => {
        for (const r of records) {
          const node = r.target.nodeType === Node.ELEMENT_NODE ? (r.target as Element) : r.target.parentElement;
          changed.push(node?.closest('li')?.getAttribute('data-key') ?? `outside a box: ${node?.tagName ?? '?'}`);
        }
      }).observe(ul, { subtree: true, childList: true, attributes: true, characterData: true });
    });
  }
  const changes = (page: Page) => page.evaluate(() => [...new Set((window as any).__changed as string[])]);

  it.each(SIZES)('changes only the box of its own transfer at $width × $height', async (size) => {
    const { page, list } = await openMany('transfers', size);
    // t-1 is the second newest, running; t-15001 is far below the window; t-none is not listed.
    const running = list.getByRole('listitem').filter({ has: page.getByText('/data/file-1.bin', { exact: true }) });
    await visible(running.getByText('0.0%', { exact: true }));
    await watchChanges(list);
    await emit(page, 'transfer:progress', { id: 't-15001', bytes_transferred: 10, bytes_total: 20, percent: 50, status: 'running' });
    await emit(page, 'transfer:progress', { id: 't-none', bytes_transferred: 10, bytes_total: 20, percent: 50, status: 'running' });
    await emit(page, 'transfer:progress', { id: 't-1', bytes_transferred: 524288, bytes_total: 1048576, percent: 50, status: 'running' });
    await visible(running.getByText('50.0%', { exact: true }));
    await visible(running.getByText('512 KB / 1 MB', { exact: true }));
    expect(await changes(page)).toEqual(['t-1']);

    // The payload of a transfer below the window shows once the list is scrolled to it.
    await scrollToBox(page, list, 15002);
    const far = list.getByRole('listitem').filter({ has: page.getByText('/data/file-15001.bin', { exact: true }) });
    await visible(far.getByText('50.0%', { exact: true }));
    await visible(far.getByText('10 B / 20 B', { exact: true }));
  });

  it('filters the twenty thousand by status and back to "All"', async () => {
    const { page, list } = await openMany('transfers', SIZES[0]!);
    await page.getByRole('button', { name: 'Completed', exact: true }).click();
    // Each sixth record, from the fourth on, is completed.
    const completed = Math.floor((TRANSFERS - 4) / 6) + 1;
    await until(async () => (await drawn(list))[0]?.of === completed, 'the completed records listed');
    await visible(list.getByText('/data/file-3.bin', { exact: true }));
    await page.getByRole('button', { name: 'All', exact: true }).click();
    await until(async () => (await drawn(list))[0]?.of === TRANSFERS, 'every record listed again');
    await visible(list.getByText('/data/file-0.bin', { exact: true }));
    expect((await drawn(list)).length).toBeLessThanOrEqual(DRAWN_AT_MOST);
  });
});

// An action deep in a long list that fails tells it where the reader is, and the list under the
// reader stays where it was.
describe('a failed action deep in a long list', () => {
  const cases = [
    // [view, box (1-based; its record cancellable or enabled), button, command, banner text]
    ['transfers', 15_001, 'Cancel', 'cancel_transfer', 'Failed to cancel transfer'],
    ['jobs', 4_001, 'Disable', 'toggle_job', 'Failed to toggle job'],
  ] as const;
  it.each(cases)('in %s shows its banner in the window and keeps the list in place', async (view, at, button, command, text) => {
    const { page, list } = await openMany(view, { width: 1200, height: 800 });
    await setReplies(page, command, [{ error: `${text}: not found` }]);
    await scrollToBox(page, list, at);
    const box = list.locator(`:scope > li[aria-posinset="${at}"]`);
    await box.scrollIntoViewIfNeeded();
    const before = await box.evaluate((li) => ({ top: li.getBoundingClientRect().top, scrollY: window.scrollY }));
    await box.getByRole('button', { name: button, exact: true }).click();
    const banner = page.getByRole('alert');
    await visible(banner.getByText(text, { exact: true }));
    const placed = await banner.evaluate((b) => {
      const r = b.getBoundingClientRect();
      return { inWindow: r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0 };
    });
    expect(placed).toEqual({ inWindow: true });
    const after = await box.evaluate((li) => ({ top: li.getBoundingClientRect().top, scrollY: window.scrollY }));
    expect(Math.abs(after.top - before.top), `the box moved from ${before.top} to ${after.top}`).toBeLessThan(1);
    expect(after.scrollY).toBe(before.scrollY);
    await screenshot(page, `long-${view}-failed-action`, { fullPage: false });

    await banner.getByRole('button', { name: 'Dismiss', exact: true }).click();
    await hidden(banner);
    expect(Math.abs((await box.evaluate((li) => li.getBoundingClientRect().top)) - before.top)).toBeLessThan(1);
  });
});
