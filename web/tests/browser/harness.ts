// Drives Debian's Chromium against the built page, served on loopback under
// the strict Content-Security-Policy the program serves it with, with a
// fake window.kestrin installed before the page's script.
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';

// The built page: the CMake build's (KESTRIN_WEB_DIST, set by ctest), else the
// one `npm run build` writes to web/dist.
export const DIST = resolve(process.env.KESTRIN_WEB_DIST ?? resolve(import.meta.dirname, '../../dist'));
export const ARTIFACTS = process.env.KESTRIN_WEB_ARTIFACTS ?? resolve(import.meta.dirname, '../../test-artifacts');

// The policy the program serves the page with, from the one file both read.
export function contentSecurityPolicy(): string {
  return readFileSync(resolve(import.meta.dirname, '../../content_security_policy.txt'), 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'))
    .join('; ');
}
const CSP = contentSecurityPolicy();
const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

export interface StaticServer {
  url: string;
  requested: string[];
  close: () => Promise<void>;
}

export async function serveDist(): Promise<StaticServer> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`the page is not built: ${DIST}`);
  const requested: string[] = [];
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    requested.push(path);
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST) || !existsSync(file) || !TYPES[extname(file)]) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)]!, 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    requested,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.KESTRIN_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// What the fake bridge answers for one call; a command's last reply repeats.
export type Reply =
  | { value: unknown }
  | { error: string } // a command's failure: a plain string
  | { throws: string } // an Error object of the page's runtime
  | { hold: string; head?: unknown } // stays pending until released by name; `head` goes ahead of it
  | { store: true }; // get_setting / set_setting against an in-page table

export type Script = Record<string, Reply[]>;

export interface Call {
  command: string;
  args: Record<string, unknown> | null;
}

// Runs in the page before its own script; the test's script rides in the
// address's fragment so that one page can be reused from test to test.
function installFake() {
  const given = JSON.parse(decodeURIComponent(location.hash.slice(1)) || '{}') as {
    script?: Record<string, unknown[]>;
    settings?: Record<string, string>;
  };
  const replies: Record<string, unknown[]> = given.script ?? {};
  const listeners: Record<string, Array<(p: unknown) => void>> = {};
  const held: Record<string, { ok: (v: unknown) => void; fail: (e: unknown) => void }> = {};
  const fake = {
    calls: [] as unknown[],
    settings: { ...(given.settings ?? {}) } as Record<string, string>,
    violations: [] as string[],
    firstPaints: [] as number[],
    headsGiven: 0,
    replies,
    listeners,
    held,
    emit(event: string, payload: unknown) {
      for (const h of [...(listeners[event] ?? [])]) h(payload);
    },
  };
  (window as unknown as { __fake: typeof fake }).__fake = fake;
  document.addEventListener('securitypolicyviolation', (e) => fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const answer = (
    command: string,
    args: Record<string, unknown> | undefined,
    onHead: ((head: unknown) => void) | undefined,
  ): Promise<unknown> => {
    const queue = replies[command];
    if (!queue || queue.length === 0) return Promise.reject(`unscripted command: ${command}`);
    const r = (queue.length > 1 ? queue.shift() : queue[0]) as Record<string, unknown>;
    // As the program's bridge does: the first rows come in a later task than the call.
    if ('head' in r && typeof onHead === 'function')
      setTimeout(() => {
        onHead(JSON.parse(JSON.stringify(r.head)));
        fake.headsGiven += 1;
      }, 0);
    if ('hold' in r) return new Promise((ok, fail) => (held[r.hold as string] = { ok, fail }));
    if ('error' in r) return Promise.reject(r.error);
    if ('throws' in r) return Promise.reject(new Error(r.throws as string));
    if ('store' in r) {
      const key = String(args?.key);
      if (command === 'set_setting') fake.settings[key] = String(args?.value);
      return Promise.resolve(command === 'get_setting' ? (fake.settings[key] ?? null) : null);
    }
    return Promise.resolve(JSON.parse(JSON.stringify(r.value ?? null)));
  };
  (window as unknown as { kestrin: unknown }).kestrin = {
    invoke(command: string, args?: Record<string, unknown>, onHead?: (head: unknown) => void) {
      fake.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      return answer(command, args, onHead);
    },
    listen(event: string, handler: (p: unknown) => void) {
      (listeners[event] ??= []).push(handler);
      return () => {
        listeners[event] = (listeners[event] ?? []).filter((h) => h !== handler);
      };
    },
    firstPaint() {
      fake.firstPaints.push(performance.now());
    },
  };
}

export interface Opened {
  page: Page;
  foreignRequests: string[];
  close: () => Promise<void>;
}

export interface OpenOptions {
  width?: number;
  height?: number;
  // Installs the browser's clock control at this time (in a context of its own).
  clock?: Date;
  settings?: Record<string, string>;
}

async function newPage(browser: Browser, server: StaticServer, foreign: string[]): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  page.on('request', (r) => {
    if (!r.url().startsWith(server.url)) foreign.push(r.url());
  });
  await page.addInitScript(installFake);
  return { context, page };
}

// One browser, one server and one reused page per test file; each open loads
// the page afresh with the test's script.
export class Session {
  private browser!: Browser;
  server!: StaticServer;
  private shared!: { context: BrowserContext; page: Page };
  private readonly foreign: string[] = [];
  private run = 0;

  async start(): Promise<void> {
    [this.browser, this.server] = await Promise.all([launchChromium(), serveDist()]);
    this.shared = await newPage(this.browser, this.server, this.foreign);
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    await this.server?.close();
  }

  async open(script: Script, options: OpenOptions = {}): Promise<Opened> {
    this.foreign.length = 0;
    let { page } = this.shared;
    let close = async () => {};
    if (options.clock) {
      const own = await newPage(this.browser, this.server, this.foreign);
      await own.page.clock.install({ time: options.clock });
      page = own.page;
      close = () => own.context.close();
    }
    await page.setViewportSize({ width: options.width ?? 1200, height: options.height ?? 800 });
    const given = encodeURIComponent(JSON.stringify({ script, settings: options.settings ?? {} }));
    await page.goto(`${this.server.url}?run=${++this.run}#${given}`);
    await page.getByRole('heading', { name: 'Orvanta Agent', exact: true }).waitFor();
    return { page, foreignRequests: this.foreign, close };
  }
}

export function calls(page: Page, command?: string): Promise<Call[]> {
  return page.evaluate(
    (c) => ((window as any).__fake.calls as Call[]).filter((x) => c === undefined || x.command === c),
    command,
  );
}

export function setReplies(page: Page, command: string, replies: Reply[]): Promise<void> {
  return page.evaluate(([c, r]) => void ((window as any).__fake.replies[c as string] = r), [command, replies] as const);
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
}

export function listenerCount(page: Page, event: string): Promise<number> {
  return page.evaluate((e) => ((window as any).__fake.listeners[e] ?? []).length, event);
}

// Settles a held call: with a value, or failing with a plain string.
export function release(page: Page, name: string, outcome: { value: unknown } | { error: string }): Promise<void> {
  return page.evaluate(
    ([n, o]) => {
      const h = (window as any).__fake.held[n as string];
      if (!h) throw new Error(`nothing held as ${n}`);
      if ('error' in (o as object)) h.fail((o as { error: string }).error);
      else h.ok((o as { value: unknown }).value);
    },
    [name, outcome] as const,
  );
}

// How many first rows of lists the fake has handed to the page.
export function headsGiven(page: Page): Promise<number> {
  return page.evaluate(() => (window as any).__fake.headsGiven as number);
}

export function storedSettings(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => ({ ...(window as any).__fake.settings }));
}

export function violations(page: Page): Promise<string[]> {
  return page.evaluate(() => [...(window as any).__fake.violations]);
}

// Deadline-based wait for a condition the page reaches by itself.
export async function until(check: () => Promise<boolean>, what: string, timeoutMs = 5000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export const visible = (l: Locator) => l.waitFor({ state: 'visible', timeout: 5000 });
export const hidden = (l: Locator) => l.waitFor({ state: 'hidden', timeout: 5000 });

// The whole page by default; `fullPage: false` keeps to what the viewport shows.
export async function screenshot(page: Page, name: string, { fullPage = true }: { fullPage?: boolean } = {}): Promise<void> {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage });
}
