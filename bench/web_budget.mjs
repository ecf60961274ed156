// The page's budget: its script and style sheet after gzip, and how soon the
// Home view is first painted in Chromium, served from loopback with a bare
// fake bridge. The render is timed from the moment the script has arrived to
// the first paint of Home (parse, run, render, paint); the time from the
// start of navigation is shown beside it, as it adds the serving of the files,
// which the program does from memory. Exits non-zero when a figure is over
// its budget.
import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const web = fileURLToPath(new URL('../web/', import.meta.url));
// The built page: a build folder's (KESTRIN_WEB_DIST, as `make bench` passes it), else the one
// `npm run build` writes to web/dist.
const dist = resolve(process.env.KESTRIN_WEB_DIST ?? join(web, 'dist'));
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');

const BUDGET = { js: 30 * 1024, css: 12 * 1024, firstPaintMs: 50 };
const RUNS = 25;
const WARMUP = 3;

function assetSizes() {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const pick = (re) => [...html.matchAll(re)].map((m) => m[1]);
  const size = (paths) => paths.reduce((sum, p) => sum + gzipSync(readFileSync(join(dist, p))).length, 0);
  return {
    js: size(pick(/<script[^>]*src="\/([^"]+\.js)"/g)),
    css: size(pick(/<link rel="stylesheet"[^>]*href="\/([^"]+\.css)"/g)),
  };
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
function serve() {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist) || !existsSync(file) || !TYPES[extname(file)]) return void res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// The Home view asks for nothing; the fake only notes the first paint.
function installBridge() {
  window.__paint = new Promise((ok) => {
    window.kestrin = {
      invoke: () => Promise.reject('no commands here'),
      listen: () => () => {},
      firstPaint: () => ok(performance.now()),
    };
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function firstPaints(url) {
  const browser = await chromium.launch({
    executablePath: process.env.KESTRIN_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  await page.addInitScript(installBridge);
  const render = [];
  const total = [];
  for (let i = 0; i < WARMUP + RUNS; i++) {
    await page.goto(`${url}?run=${i}`);
    const [paint, scriptArrived] = await page.evaluate(async () => {
      const at = await window.__paint;
      const script = performance.getEntriesByType('resource').find((e) => e.name.endsWith('.js'));
      return [at, script ? script.responseEnd : 0];
    });
    if (i < WARMUP) continue;
    render.push(paint - scriptArrived);
    total.push(paint);
  }
  await browser.close();
  return { render, total };
}

const sizes = assetSizes();
const server = await serve();
const { render, total } = await firstPaints(`http://127.0.0.1:${server.address().port}/`);
server.close();

const kib = (n) => `${(n / 1024).toFixed(2)} KiB`;
const first = median(render);
const rows = [
  ['JavaScript (gzip)', kib(sizes.js), `< ${kib(BUDGET.js)}`, sizes.js < BUDGET.js],
  ['CSS (gzip)', kib(sizes.css), `< ${kib(BUDGET.css)}`, sizes.css < BUDGET.css],
  [`Home first render, median of ${RUNS}`, `${first.toFixed(1)} ms`, `< ${BUDGET.firstPaintMs} ms`, first < BUDGET.firstPaintMs],
];
const fmt = (xs) => xs.map((t) => t.toFixed(1)).join(' ');
for (const [what, figure, budget, ok] of rows) console.log(`${what.padEnd(34)} ${figure.padStart(12)}  budget ${budget}  ${ok ? 'ok' : 'OVER'}`);
console.log(`Home first render, fastest ${Math.min(...render).toFixed(1)} ms; all runs (ms): ${fmt(render)}`);
console.log(`From navigation start to first paint, median ${median(total).toFixed(1)} ms; all runs (ms): ${fmt(total)}`);
process.exit(rows.every((r) => r[3]) ? 0 : 1);
