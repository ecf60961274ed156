// Names and paths come from users and from other machines: they are shown as
// text, never as layout. A long one stays inside its box, and the characters
// that would turn the text around are shown for what they are.
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Session, screenshot, visible, type Script } from './harness';
import { job, transfer } from './records';

const session = new Session();
beforeAll(() => session.start());
afterAll(() => session.stop());

// 500 characters with no place to break a line.
const LONG_NAME = 'PhotoLibraryNightlyBackup'.repeat(20);
const LONG_SOURCE = `/home/me/${'s'.repeat(491)}`;
const LONG_DESTINATION = `/mnt/backup/${'d'.repeat(488)}`;
const LONG_ERROR = `Failed to open ${LONG_SOURCE}`;

const RLO = '\u202E';
const POSING = `${RLO}gpj.exe`; // reads as "exe.jpg" where the override takes effect
const SHOWN_POSING = '\\u202Egpj.exe';
const HEBREW_NAME = 'גיבוי יומי';
const HEBREW_SOURCE = '/home/דנה/מסמכים';
const ARABIC_SOURCE = '/بيانات/تقرير.pdf';
const ARABIC_DESTINATION = '/نسخة/تقرير.pdf';
// A protocol only the bridge or the database can hold: it must not pose as SFTP, nor push the page wide.
const POSING_PROTOCOL = `${RLO}ptfs`;
const SHOWN_POSING_PROTOCOL = '\\u202EPTFS';
const LONG_PROTOCOL = 'sftp'.repeat(750);
// Marks and invisible characters that reorder a name or hide inside it.
const MARKED = '/data/invoice\u061C_2024-12-31.csv';
const SHOWN_MARKED = '/data/invoice\\u061C_2024-12-31.csv';
const HIDDEN_SPACE = '/home/u/rep\u200Bort.exe';
const SHOWN_HIDDEN_SPACE = '/home/u/rep\\u200Bort.exe';
const HIDDEN_MARKS = '/backup/rep\u200Fort\u00AD.exe';
const SHOWN_HIDDEN_MARKS = '/backup/rep\\u200Fort\\u00AD.exe';
const JOINED = 'photos 👨\u200D👩\u200D👧 می\u200Cخواهم';

const JOBS = [
  job({ id: 'j-long', name: LONG_NAME, source: LONG_SOURCE, destination: LONG_DESTINATION, schedule: `0 2 * * ${'1'.repeat(200)}`, protocol: LONG_PROTOCOL }),
  job({ id: 'j-posing', name: `Invoice ${POSING}`, source: `/home/me/\u2067${HEBREW_NAME}\u2069/a.txt`, destination: POSING, enabled: false, protocol: POSING_PROTOCOL }),
  job({ id: 'j-hebrew', name: HEBREW_NAME, source: HEBREW_SOURCE, destination: '/mnt/גיבוי', protocol: 'sftp' }),
  job({ id: 'j-hidden', name: JOINED, source: HIDDEN_SPACE, destination: HIDDEN_MARKS }),
];

const minutesAgo = (m: number) => new Date(Date.now() - m * 60_000).toISOString();
const transfers = () => [
  transfer({ id: 't-long', status: 'running', protocol: LONG_PROTOCOL, source: LONG_SOURCE, destination: LONG_DESTINATION, bytes_total: 4096, bytes_transferred: 1024, error_message: LONG_ERROR, created_at: minutesAgo(1) }),
  transfer({ id: 't-posing', status: 'queued', protocol: POSING_PROTOCOL, source: `/data/${POSING}`, destination: POSING, error_message: `Failed to open ${POSING}: No such file`, created_at: minutesAgo(2) }),
  transfer({ id: 't-arabic', status: 'completed', protocol: 'ftp', source: ARABIC_SOURCE, destination: ARABIC_DESTINATION, bytes_total: 2048, bytes_transferred: 2048, created_at: minutesAgo(3) }),
  transfer({ id: 't-hidden', status: 'failed', source: MARKED, destination: HIDDEN_SPACE, error_message: `Cannot write ${HIDDEN_MARKS}`, created_at: minutesAgo(4) }),
];

const VIEWS = {
  jobs: { button: 'Jobs', heading: 'Scheduled Jobs', list: 'Jobs', script: (): Script => ({ list_jobs: [{ value: JOBS }] }) },
  transfers: { button: 'Transfers', heading: 'Transfer History', list: 'Transfers', script: (): Script => ({ list_transfers: [{ value: transfers() }] }) },
} as const;
type ViewKey = keyof typeof VIEWS;

async function openView(view: ViewKey, script: Script, size = { width: 1200, height: 800 }): Promise<Page> {
  const { page } = await session.open(script, size);
  await page.getByRole('button', { name: VIEWS[view].button, exact: true }).click();
  await visible(page.getByRole('heading', { name: VIEWS[view].heading }));
  return page;
}

const items = (page: Page, view: ViewKey) => page.getByRole('list', { name: VIEWS[view].list }).getByRole('listitem');

interface Placement {
  text: string;
  // The text's own extent (the whole of it, also what overflows), or the
  // element's box when the element cuts it with an ellipsis.
  inside: boolean;
  cut: boolean;
  title: string | null;
}

// Where each text of an item lies against the item and its card.
function placements(item: Locator, texts: string[]): Promise<{ itemInCard: boolean; texts: Placement[] }> {
  return item.evaluate((li, wanted) => {
    const within = (a: DOMRect, b: DOMRect) =>
      a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    const box = li.getBoundingClientRect();
    const card = li.closest('section')!.getBoundingClientRect();
    const out = wanted.map((text) => {
      const holders = [...li.querySelectorAll<HTMLElement>('*')].filter((e) => (e.textContent ?? '').includes(text));
      let el = holders.find((e) => ![...e.children].some((c) => (c.textContent ?? '').includes(text)));
      if (el === undefined) return { text, inside: false, cut: false, title: null };
      while (getComputedStyle(el).display === 'inline' && el.parentElement !== null) el = el.parentElement;
      const style = getComputedStyle(el);
      const cut = style.textOverflow === 'ellipsis' && style.overflowX === 'hidden' && style.whiteSpace === 'nowrap';
      const range = document.createRange();
      range.selectNodeContents(el);
      const extent = cut ? el.getBoundingClientRect() : range.getBoundingClientRect();
      return { text, inside: within(extent, box), cut, title: el.getAttribute('title') };
    });
    return { itemInCard: within(box, card), texts: out };
  }, texts);
}

interface ButtonPlace {
  name: string;
  inItem: boolean;
  inViewport: boolean;
  onTop: boolean;
  overlapsText: boolean;
}

// Each button of an item: inside it, inside the viewport's width, drawn on top
// at its centre, and clear of the item's texts.
async function buttonPlaces(item: Locator): Promise<ButtonPlace[]> {
  const names = (await item.getByRole('button').allTextContents()).map((t) => t.trim());
  const out: ButtonPlace[] = [];
  for (const name of names) {
    const button = item.getByRole('button', { name, exact: true });
    await button.scrollIntoViewIfNeeded();
    out.push(
      await button.evaluate((b, n) => {
        const li = b.closest('li')!;
        const r = b.getBoundingClientRect();
        const box = li.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const textRects = [...li.querySelectorAll('p, span, code')]
          .filter((e) => !b.contains(e) && !e.contains(b))
          .map((e) => e.getBoundingClientRect());
        const meets = (a: DOMRect) => a.left < r.right && r.left < a.right && a.top < r.bottom && r.top < a.bottom;
        return {
          name: n,
          inItem: r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom,
          inViewport: r.left >= 0 && r.right <= document.documentElement.clientWidth,
          onTop: hit !== null && b.contains(hit),
          overlapsText: textRects.some(meets),
        };
      }, name),
    );
  }
  return out;
}

// Every text and attribute the document holds, so that no control or invisible
// character can hide in a title or a label.
const DISGUISING = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069\u00AD\u200B\u2060\uFEFF\u180E]/;
function rawDirectionControls(page: Page): Promise<string[]> {
  return page.evaluate((source) => {
    const controls = new RegExp(source);
    const found: string[] = [];
    const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n !== null; n = walker.nextNode()) if (controls.test(n.nodeValue ?? '')) found.push(n.nodeValue ?? '');
    for (const e of document.querySelectorAll('*'))
      for (const a of e.attributes) if (controls.test(a.value)) found.push(`${e.tagName.toLowerCase()}[${a.name}]=${a.value}`);
    return found;
  }, DISGUISING.source);
}

const SIZES = [
  { width: 1200, height: 800 },
  { width: 800, height: 600 },
];

describe('a long name or path with no break', () => {
  const cases: Array<[ViewKey, string[]]> = [
    ['jobs', [LONG_NAME, '1'.repeat(200), LONG_SOURCE, LONG_DESTINATION, LONG_PROTOCOL.toUpperCase()]],
    ['transfers', [LONG_SOURCE, LONG_DESTINATION, LONG_ERROR, LONG_PROTOCOL.toUpperCase()]],
  ];
  it.each(cases.flatMap(([view, texts]) => SIZES.map((size) => [view, `${size.width} × ${size.height}`, texts, size] as const)))(
    'stays inside its card in %s at %s',
    async (view, _size, texts, size) => {
      const page = await openView(view, VIEWS[view].script(), size);
      const long = items(page, view).first();
      await visible(long);
      await screenshot(page, `names-${view}-${size.width}x${size.height}`);

      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      expect(widths[0], 'the document is as wide as the viewport').toBe(widths[1]);
      const placed = await placements(long, texts);
      expect(placed.itemInCard).toBe(true);
      for (const p of placed.texts) {
        expect(p.inside, `${p.text.slice(0, 30)}… lies inside its item`).toBe(true);
        if (p.cut) expect(p.title, 'a cut text keeps its whole self as title').toBe(p.text);
      }
      const badges = await long.evaluate((li) => {
        const box = li.getBoundingClientRect();
        return [...li.querySelectorAll('span.rounded-full')].map((b) => {
          const r = b.getBoundingClientRect();
          return { text: b.textContent, inItem: r.left >= box.left && r.right <= box.right, inViewport: r.right <= document.documentElement.clientWidth };
        });
      });
      expect(badges.length).toBeGreaterThan(0);
      for (const b of badges) expect(b, `badge ${b.text?.slice(0, 20)}`).toMatchObject({ inItem: true, inViewport: true });
      const buttons = await buttonPlaces(long);
      expect(buttons.length).toBeGreaterThan(0);
      for (const b of buttons) expect(b, b.name).toEqual({ name: b.name, inItem: true, inViewport: true, onTop: true, overlapsText: false });
    },
  );
});

describe('direction controls in names and paths', () => {
  // [view, item, texts the item shows, right-to-left texts it shows as they are]
  const cases: Array<[ViewKey, number, string[], string[]]> = [
    ['jobs', 1, [`Invoice ${SHOWN_POSING}`, `-> ${SHOWN_POSING}`, `/home/me/\\u2067${HEBREW_NAME}\\u2069/a.txt`, SHOWN_POSING_PROTOCOL], [HEBREW_NAME]],
    ['jobs', 2, [HEBREW_NAME, HEBREW_SOURCE, '-> /mnt/גיבוי'], [HEBREW_NAME, HEBREW_SOURCE]],
    ['jobs', 3, [SHOWN_HIDDEN_SPACE, `-> ${SHOWN_HIDDEN_MARKS}`], [JOINED]],
    ['transfers', 1, [`/data/${SHOWN_POSING}`, `→ ${SHOWN_POSING}`, `Error: Failed to open ${SHOWN_POSING}: No such file`, SHOWN_POSING_PROTOCOL], []],
    ['transfers', 2, [ARABIC_SOURCE, `→ ${ARABIC_DESTINATION}`], [ARABIC_SOURCE, ARABIC_DESTINATION]],
    ['transfers', 3, [SHOWN_MARKED, `→ ${SHOWN_HIDDEN_SPACE}`, `Error: Cannot write ${SHOWN_HIDDEN_MARKS}`], []],
  ];
  it.each(cases)('are shown visibly in %s, item %i; right-to-left text stays as it is', async (view, index, shown, rtl) => {
    const page = await openView(view, VIEWS[view].script());
    const item = items(page, view).nth(index);
    await visible(item);
    const text = (await item.textContent()) ?? '';
    for (const s of [...shown, ...rtl]) expect(text).toContain(s);
    expect(text).not.toMatch(/exe\.jpg/);
    if (shown.includes(SHOWN_POSING_PROTOCOL)) expect(text).not.toContain('SFTP');
    expect(await rawDirectionControls(page)).toEqual([]);
    const titles = await item.locator('[title]').evaluateAll((es) => es.map((e) => e.getAttribute('title')));
    for (const t of titles) expect(t).not.toMatch(DISGUISING);
  });

  it.each(SIZES)('in screenshots of Jobs and Transfers at $width × $height', async (size) => {
    for (const view of Object.keys(VIEWS) as ViewKey[]) {
      const page = await openView(view, VIEWS[view].script(), size);
      // Boxes far below the window are drawn once the list is scrolled near them.
      await visible(items(page, view).first());
      await items(page, view).first().scrollIntoViewIfNeeded();
      await visible(items(page, view).nth(1));
      await items(page, view).nth(1).scrollIntoViewIfNeeded();
      await screenshot(page, `names-direction-${view}-${size.width}x${size.height}`, { fullPage: false });
    }
  });
});

describe('direction controls in messages', () => {
  // [case, view, script, the text the message shows]
  const cases: Array<[string, ViewKey | 'settings', Script, string]> = [
    ['a failed job run', 'jobs', { list_jobs: [{ value: JOBS }], run_job_now: [{ throws: `Cannot read ${POSING}` }] }, `Cannot read ${SHOWN_POSING}`],
    ['a failed transfer list', 'transfers', { list_transfers: [{ throws: `Cannot list ${POSING}` }] }, `Cannot list ${SHOWN_POSING}`],
    ['a failed registration', 'settings', {
      get_dashboard_status: [{ value: { url: `https://dash.example/${POSING}`, has_api_key: false, enabled: true, is_registered: false } }],
      get_setting: [{ store: true }],
      register_with_dashboard: [{ throws: `No dashboard at ${POSING}` }],
    }, `No dashboard at ${SHOWN_POSING}`],
  ];
  it.each(cases)('%s', async (_label, view, script, text) => {
    const { page } = await session.open(script);
    await page.getByRole('button', { name: view === 'settings' ? 'Settings' : VIEWS[view].button, exact: true }).click();
    if (view === 'jobs') await items(page, 'jobs').first().getByRole('button', { name: 'Run Now' }).click();
    if (view === 'settings') {
      await visible(page.getByRole('status', { name: 'Dashboard status' }).getByText(`Server: https://dash.example/${SHOWN_POSING}`, { exact: true }));
      await page.getByRole('button', { name: 'Register with Dashboard' }).click();
    }
    await visible(page.getByRole('alert').getByText(text, { exact: true }));
    expect(await rawDirectionControls(page)).toEqual([]);
  });
});

// Controls, the line and paragraph separators, and tag characters outside a
// subdivision flag draw nothing: "rep\0ort.exe" would read "report.exe".
describe('controls, separators and stray tags in names and paths', () => {
  const EXE_TAGS = '\u{E0065}\u{E0078}\u{E0065}';
  const SHOWN_EXE_TAGS = '\\u{E0065}\\u{E0078}\\u{E0065}';
  const ENGLAND = '🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}';
  const CONTROL_JOBS = [
    job({ id: 'j-nul', name: `rep\0ort.exe ${ENGLAND}`, source: 'line2\rline3', destination: '/a\u2028b\u2029c', schedule: `0 0 * * *${EXE_TAGS}`, protocol: '\u0085ftp' }),
  ];
  const controlTransfers = () => [
    transfer({ id: 't-tags', status: 'failed', protocol: 'sftp\u009B', source: `report${EXE_TAGS}.pdf`, destination: 'rep\0ort.exe', error_message: 'line2\rline3\nline4', created_at: minutesAgo(1) }),
  ];
  // Any such character left as it is inside the view, its texts or its attributes.
  const rawControls = (page: Page) =>
    page.evaluate(() => {
      const raw = /[\u0000-\u001F\u007F-\u009F\u2028\u2029\u{E0000}-\u{E00FF}]/u;
      const flag = /\u{1F3F4}\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}/gu;
      const main = document.querySelector('main')!;
      const found: string[] = [];
      const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n !== null; n = walker.nextNode()) if (raw.test((n.nodeValue ?? '').replace(flag, ''))) found.push(n.nodeValue ?? '');
      for (const e of main.querySelectorAll('*'))
        for (const a of e.attributes) if (raw.test(a.value.replace(flag, ''))) found.push(`${e.tagName.toLowerCase()}[${a.name}]=${a.value}`);
      return found;
    });

  const cases: Array<[string, 'jobs' | 'transfers' | 'settings', Script, string[]]> = [
    ['Jobs', 'jobs', { list_jobs: [{ value: CONTROL_JOBS }] }, [`rep\\u0000ort.exe ${ENGLAND}`, 'line2\\u000Dline3', '-> /a\\u2028b\\u2029c', `0 0 * * *${SHOWN_EXE_TAGS}`, '\\u0085FTP']],
    ['Transfers', 'transfers', { list_transfers: [{ value: controlTransfers() }] }, [`report${SHOWN_EXE_TAGS}.pdf`, '→ rep\\u0000ort.exe', 'Error: line2\\u000Dline3\\u000Aline4', 'SFTP\\u009B']],
    ['Settings', 'settings', {
      get_dashboard_status: [{ value: { url: `https://dash.example/rep\0ort\r\u2028${EXE_TAGS}`, has_api_key: false, enabled: true, is_registered: false } }],
      get_setting: [{ store: true }],
    }, [`Server: https://dash.example/rep\\u0000ort\\u000D\\u2028${SHOWN_EXE_TAGS}`]],
  ];
  it.each(cases)('are written out as escapes in %s, its titles among them; a subdivision flag stays', async (label, view, script, shown) => {
    const { page } = await session.open(script);
    await page.getByRole('button', { name: label, exact: true }).click();
    const where = view === 'settings' ? page.getByRole('status', { name: 'Dashboard status' }) : items(page, view).first();
    await visible(where);
    const text = (await where.textContent()) ?? '';
    for (const s of shown) expect(text).toContain(s);
    expect(await rawControls(page)).toEqual([]);
    if (view !== 'settings') {
      const titles = await where.locator('[title]').evaluateAll((es) => es.map((e) => e.getAttribute('title') ?? ''));
      expect(titles.length).toBeGreaterThan(0);
      expect(titles.filter((t) => t.includes('\\u')).length, 'titles show the escapes too').toBeGreaterThan(0);
    }
    await where.scrollIntoViewIfNeeded();
    await screenshot(page, `names-controls-${view}`, { fullPage: false });
  });
});

// Characters that draw nothing with the fonts here, judged by their properties: every format
// character and default-ignorable code point, and U+FFFC, is shown as an escape.
describe('characters that draw nothing', () => {
  const drawsNothing = /^[\p{Cf}\p{Default_Ignorable_Code_Point}\uFFFC]$/u;
  const kept = /^[\u200C\u200D\p{Variation_Selector}]$/u;
  const escaped = (code: number) => (code > 0xffff ? `\\u{${code.toString(16).toUpperCase()}}` : `\\u${code.toString(16).toUpperCase().padStart(4, '0')}`);

  it('are written out in names and paths, the ones newly judged so among them', async () => {
    const jobs = [
      job({ id: 'j-arabic', name: 'Invoice \u0600100\u0605 \u06DD3 \u0890\u0891\u08E2', source: '/data/rep\uFFF9ort\uFFFA.\uFFFBexe', destination: '/backup/rep\uFFFCort.exe' }),
      job({ id: 'j-kaithi', name: 'Kaithi \u{110BD}1 \u{110CD}2', source: '/data/a', destination: '/backup/b' }),
    ];
    const { page } = await session.open({ list_jobs: [{ value: jobs }] });
    await page.getByRole('button', { name: 'Jobs', exact: true }).click();
    const first = items(page, 'jobs').first();
    await visible(first);
    const text = (await first.textContent()) ?? '';
    for (const s of ['Invoice \\u0600100\\u0605 \\u06DD3 \\u0890\\u0891\\u08E2', '/data/rep\\uFFF9ort\\uFFFA.\\uFFFBexe', '-> /backup/rep\\uFFFCort.exe'])
      expect(text).toContain(s);
    expect((await items(page, 'jobs').nth(1).textContent()) ?? '').toContain('Kaithi \\u{110BD}1 \\u{110CD}2');
    await screenshot(page, 'names-drawing-nothing', { fullPage: false });
  });

  it('are every one written out in a job name, but the joiners and variation selectors', async () => {
    let name = '';
    let shown = '';
    for (let code = 0; code <= 0x10ffff; code++) {
      if (code >= 0xd800 && code <= 0xdfff) continue;
      const c = String.fromCodePoint(code);
      if (!drawsNothing.test(c)) continue;
      name += `${c}.`;
      shown += `${kept.test(c) ? c : escaped(code)}.`;
    }
    const { page } = await session.open({ list_jobs: [{ value: [job({ id: 'j-all', name })] }] });
    await page.getByRole('button', { name: 'Jobs', exact: true }).click();
    const box = items(page, 'jobs').first();
    await visible(box);
    expect((await box.textContent()) ?? '').toContain(shown);
  });
});
