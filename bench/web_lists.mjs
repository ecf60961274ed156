// The page with long lists: the built page alone in Chromium, served from loopback under the
// program's Content-Security-Policy, with a fake bridge that answers with N transfers and
// M jobs (made in the page, handed over as the program's JSON would be) and sends progress
// payloads as a Run Now does. For 200/50 and 20,000/5,000 in one run it reports:
//   - opening Transfers, the "All" filter (after "Completed") and opening Jobs: from the
//     click to the painted frame that shows the first boxes (median of several);
//   - the page's timer lag while progress flows (a 16 ms timer's lateness, median, 95th
//     percentile and worst) and reopening Transfers meanwhile;
//   - the renderer's memory (PSS of its processes, and the JavaScript heap) with the list shown
//     and after the progress.
// Exits non-zero when a figure of the long lists is over its bound.
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('../web/', import.meta.url));
const dist = resolve(process.env.KESTRIN_WEB_DIST ?? join(web, 'dist'));
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');

const SIZES = [
  { transfers: 200, jobs: 50 },
  { transfers: 20_000, jobs: 5_000 },
];
const BOUND = { openMs: 300, filterMs: 300, lagP95Ms: 50, pssMiB: 500 };
const OPENS = 5;
const PROGRESS_MS = 3000;
// Progress as a busy copy sends it: a burst of payloads every few milliseconds, for boxes
// in the window and far from it.
const BURST = 8;
const BURST_EVERY_MS = 4;

const policy = readFileSync(join(web, 'content_security_policy.txt'), 'utf8')
  .split('\n')
  .map((l) => l.trim())
  .filter((l) => l !== '' && !l.startsWith('#'))
  .join('; ');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function serve() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`the page is not built: ${dist}`);
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist) || !existsSync(file) || !TYPES[extname(file)]) return void res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)], 'Content-Security-Policy': policy, 'Cache-Control': 'no-store' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// Runs in the page before its script: the fake bridge, and the tools the measurements use.
function installBridge() {
  const { transfers, jobs } = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  const statuses = ['queued', 'running', 'paused', 'completed', 'failed', 'deadletter'];
  const protocols = ['local', 'sftp', 'ftp', 'ftps'];
  const now = Date.now();
  const at = (i) => new Date(now - i * 60_000).toISOString();
  const transferList = [];
  for (let i = 0; i < transfers; i++)
    transferList.push({
      id: `t-${i}`, source: `/data/projects/${i % 97}/file-${i}.bin`, destination: `/backup/projects/${i % 97}/file-${i}.bin`,
      protocol: protocols[i % 4], status: statuses[i % 6], bytes_total: 1048576, bytes_transferred: (i * 4096) % 1048576,
      created_at: at(i), started_at: null, completed_at: null, error_message: i % 7 === 0 ? `Connection refused by host-${i}` : null,
      checksum: null, retry_count: 0, encryption_enabled: false, max_bandwidth_mbps: 0, chunk_size: 10485760, checkpoint_offset: null,
    });
  const jobList = [];
  for (let i = 0; i < jobs; i++)
    jobList.push({
      id: `j-${i}`, name: `Nightly backup ${i}`, schedule: '0 2 * * *', source: `/data/job-${i}`, destination: `/backup/job-${i}`,
      protocol: protocols[i % 4], enabled: i % 3 !== 0, created_at: at(i), last_run_at: i % 2 === 0 ? at(i) : null, next_run_at: null,
      server_job_id: null, max_retries: 3, retry_backoff_ms: 1000, encryption_enabled: false, max_bandwidth_mbps: 0, hooks: null,
      exclude_patterns: null, host: null, port: null, username: null, password: null, private_key_path: null, compression: null,
      compression_level: null,
    });
  // The program's answers arrive as JSON text that the bridge parses on each call.
  const answers = { list_transfers: JSON.stringify(transferList), list_jobs: JSON.stringify(jobList) };
  const listeners = {};
  window.kestrin = {
    invoke: (command) => (command in answers ? Promise.resolve(JSON.parse(answers[command])) : Promise.reject(`no ${command} here`)),
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return () => (listeners[event] = listeners[event].filter((h) => h !== handler));
    },
  };
  const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
  const button = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
  const boxes = (label) => document.querySelectorAll(`ul[aria-label="${label}"] > li`).length;
  window.__bench = {
    // From the click to the painted frame that shows what `ready` waits for.
    async time(name, ready) {
      const t0 = performance.now();
      button(name).click();
      while (!ready()) await frame();
      await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
      return performance.now() - t0;
    },
    open: (name, label) => window.__bench.time(name, () => boxes(label) > 0),
    // The filter is shown once the first box is one of its status (or the list's first again).
    filter: (name, status) =>
      window.__bench.time(name, () => {
        const first = document.querySelector('ul[aria-label="Transfers"] > li');
        return first !== null && (status === null ? first.getAttribute('aria-setsize') === String(transfers) : first.textContent.includes(status));
      }),
    home: async () => {
      button('Home').click();
      while (boxes('Transfers') > 0) await frame();
    },
    // Progress payloads for running transfers, near the top of the list and far from it.
    startProgress(burst, every) {
      let n = 0;
      const running = [];
      for (let i = 1; i < transfers; i += 6) running.push(i);
      const timer = setInterval(() => {
        for (let k = 0; k < burst; k++, n++) {
          const i = running[(n * 7919) % running.length];
          const done = (n * 8192) % 1048576;
          for (const h of listeners['transfer:progress'] ?? [])
            h({ id: `t-${i}`, bytes_transferred: done, bytes_total: 1048576, percent: (done / 1048576) * 100, status: 'running' });
        }
      }, every);
      return () => (clearInterval(timer), n);
    },
    // A 16 ms timer's lateness, sample by sample, for `ms`.
    lag(ms) {
      return new Promise((ok) => {
        const late = [];
        const end = performance.now() + ms;
        let due = performance.now() + 16;
        const tick = () => {
          const t = performance.now();
          late.push(Math.max(0, t - due));
          if (t >= end) return ok(late);
          due = t + 16;
          setTimeout(tick, 16);
        };
        setTimeout(tick, 16);
      });
    },
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The renderer processes of the browser (the page is its only one), PSS added up, in MiB.
async function rendererPss(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  return processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + pssKiB(p.id), 0) / 1024;
}

async function heapMiB(page) {
  const cdp = await page.context().newCDPSession(page);
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize / 1024 / 1024;
}

async function measure(url, size) {
  const browser = await chromium.launch({
    executablePath: process.env.KESTRIN_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    page.setDefaultTimeout(120_000);
    await page.addInitScript(installBridge);
    await page.goto(`${url}#${encodeURIComponent(JSON.stringify(size))}`);
    await page.waitForFunction(() => window.__bench !== undefined && [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Transfers'));
    const run = (fn, ...args) => page.evaluate(fn, args);

    const opens = [];
    for (let i = 0; i < OPENS; i++) {
      if (i > 0) await run(() => window.__bench.home());
      opens.push(await run(() => window.__bench.open('Transfers', 'Transfers')));
    }
    const completed = [];
    const all = [];
    for (let i = 0; i < OPENS; i++) {
      completed.push(await run(() => window.__bench.filter('Completed', 'completed')));
      all.push(await run(() => window.__bench.filter('All', null)));
    }
    const shownPss = await rendererPss(browser);
    const shownHeap = await heapMiB(page);

    const idle = await run(() => window.__bench.lag(1000));
    const flowing = await run(
      ([ms, burst, every]) => {
        const stop = window.__bench.startProgress(burst, every);
        return window.__bench.lag(ms).then((late) => ({ late, sent: stop() }));
      },
      PROGRESS_MS, BURST, BURST_EVERY_MS,
    );
    const reopen = await run(async ([burst, every]) => {
      const stop = window.__bench.startProgress(burst, every);
      const times = [];
      for (let i = 0; i < 3; i++) {
        await window.__bench.home();
        times.push(await window.__bench.open('Transfers', 'Transfers'));
      }
      stop();
      return times;
    }, BURST, BURST_EVERY_MS);
    const progressPss = await rendererPss(browser);
    const progressHeap = await heapMiB(page);

    await run(() => window.__bench.home());
    const jobs = [];
    for (let i = 0; i < OPENS; i++) {
      if (i > 0) await run(() => window.__bench.home());
      jobs.push(await run(() => window.__bench.open('Jobs', 'Jobs')));
    }
    return {
      open: median(opens), firstOpen: opens[0], completed: median(completed), all: median(all), jobs: median(jobs),
      idleP95: percentile(idle, 95),
      lagMedian: median(flowing.late), lagP95: percentile(flowing.late, 95), lagMax: Math.max(...flowing.late),
      sentPerSecond: flowing.sent / (PROGRESS_MS / 1000), reopen: median(reopen),
      shownPss, shownHeap, progressPss, progressHeap,
    };
  } finally {
    await browser.close();
  }
}

const server = await serve();
const url = `http://127.0.0.1:${server.address().port}/`;
const results = [];
for (const size of SIZES) results.push(await measure(url, size));
server.close();

const ms = (x) => `${x.toFixed(1)} ms`;
const mib = (x) => `${x.toFixed(0)} MiB`;
const [small, large] = results;
const rows = [
  ['open Transfers (median; first open)', (r) => `${ms(r.open)}; ${ms(r.firstOpen)}`, `< ${BOUND.openMs} ms`, (r) => r.open < BOUND.openMs && r.firstOpen < BOUND.openMs],
  ['the "Completed" filter (median)', (r) => ms(r.completed), `< ${BOUND.filterMs} ms`, (r) => r.completed < BOUND.filterMs],
  ['the "All" filter (median)', (r) => ms(r.all), `< ${BOUND.filterMs} ms`, (r) => r.all < BOUND.filterMs],
  ['open Jobs (median)', (r) => ms(r.jobs), `< ${BOUND.openMs} ms`, (r) => r.jobs < BOUND.openMs],
  ['timer lag, no progress (p95)', (r) => ms(r.idleP95), '', () => true],
  ['timer lag in progress (median / p95 / worst)', (r) => `${ms(r.lagMedian)} / ${ms(r.lagP95)} / ${ms(r.lagMax)}`, `p95 < ${BOUND.lagP95Ms} ms`, (r) => r.lagP95 < BOUND.lagP95Ms],
  ['progress payloads sent per second', (r) => r.sentPerSecond.toFixed(0), '', () => true],
  ['reopen Transfers in progress (median)', (r) => ms(r.reopen), `< ${BOUND.openMs} ms`, (r) => r.reopen < BOUND.openMs],
  ['renderer PSS, list shown', (r) => mib(r.shownPss), `< ${BOUND.pssMiB} MiB`, (r) => r.shownPss < BOUND.pssMiB],
  ['renderer PSS, after progress', (r) => mib(r.progressPss), `< ${BOUND.pssMiB} MiB`, (r) => r.progressPss < BOUND.pssMiB],
  ['JavaScript heap, shown / after progress', (r) => `${mib(r.shownHeap)} / ${mib(r.progressHeap)}`, '', () => true],
];
const head = (s) => `${s.transfers.toLocaleString('en')} / ${s.jobs.toLocaleString('en')}`;
console.log(`${'figure'.padEnd(46)} ${head(SIZES[0]).padStart(28)} ${head(SIZES[1]).padStart(28)}  bound (long lists)`);
let ok = true;
for (const [what, figure, bound, within] of rows) {
  const good = within(large);
  ok &&= good;
  console.log(`${what.padEnd(46)} ${figure(small).padStart(28)} ${figure(large).padStart(28)}  ${bound}${bound ? (good ? '  ok' : '  OVER') : ''}`);
}
process.exit(ok ? 0 : 1);
