// The App Store with a large catalog: the time from the catalog's answer
// arriving to the store's first render (its list in the document, and the
// next frame after it: the first screenful is painted), and to every app's
// card being in the document (and the frame after),
// over repeated visits, and the gzipped size of what the first load of "/"
// fetches. The built web interface (web/dist, or --dist) is served on
// loopback with fixed answers and a catalog of --apps apps (1,500 by
// default); headless Chromium visits the store. Not a test: it prints the
// figures.
//
//   cd web && npm run build && cd .. && node bench/web/store_bench.mjs [--runs 20] [--apps 1500] [--dist web/dist]
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { sendDistFile } from './dist.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf('--' + name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const RUNS = Number(opt('runs', '20'));
const APPS = Number(opt('apps', '1500'));
const DIST = resolve(opt('dist', join(repo, 'web/dist')));
if (!existsSync(join(DIST, 'index.html'))) {
  console.error(`no built web interface at ${DIST}: run npm run build in web/ first`);
  process.exit(2);
}

const CATEGORIES = ['Media', 'Web', 'Tools', 'Productivity', 'Home', 'Network', 'Security', 'Development', 'Games', 'Finance'];
const apps = [];
for (let i = 0; i < APPS; i++) {
  const id = `app-${String(i).padStart(4, '0')}`;
  apps.push({
    id,
    name: `App ${i} ${CATEGORIES[i % 10]}`,
    category: CATEGORIES[i % 10],
    description: `The ${i}th app of the benchmark catalog, with a description long enough to be cut after two lines on a card of the store.`,
    icon: i % 3 ? `/catalog/main/icons/${id}.png` : '',
    image: `registry.example/apps/${id}`,
    architectures: i % 9 === 0 ? ['riscv64'] : [],
    catalog: 'main',
    catalog_name: 'Main',
    sources: i % 25 === 0 ? [{ catalog: 'main', catalog_name: 'Main' }, { catalog: 'extra', catalog_name: 'Extra' }] : [{ catalog: 'main', catalog_name: 'Main' }],
    parts: [],
  });
}
const stacks = [];
for (let i = 0; i < 40; i++) stacks.push({ name: `app-${i}`, status: { state: 'running' }, state: { origin: { app_id: `app-${String(i * 7).padStart(4, '0')}` } } });

const API = {
  '/api/auth/state': { account: true, signedIn: true, user: 'admin', off: false },
  '/api/about': { version: '0.4.3', os: 'linux', hostname: 'bench', arch: 'amd64', catalogs: 2 },
  '/api/stacks': stacks,
  '/api/updates': { stacks: {}, refreshing: false },
  '/api/catalogs': [
    { id: 'main', name: 'Main', enabled: true, apps: APPS, fetchedAt: '2026-12-12T18:00:00Z' },
    { id: 'extra', name: 'Extra', enabled: true, apps: 60, fetchedAt: '2026-12-12T18:00:00Z' },
  ],
  '/catalog/catalog.json': { apps },
};
const bodies = Object.fromEntries(Object.entries(API).map(([k, v]) => [k, JSON.stringify(v)]));

const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/api/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write(': open\n\n');
    return;
  }
  if (path in bodies) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(bodies[path]);
    return;
  }
  if (path.startsWith('/api/')) {
    res.writeHead(501, { 'Content-Type': 'text/plain' });
    res.end('not implemented\n');
    return;
  }
  if (path.startsWith('/catalog/')) {
    res.writeHead(404);
    res.end();
    return;
  }
  sendDistFile(res, DIST, path);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// In the page: when the catalog's body arrived, when every app's card was
// in the document, and the next frame after that.
const PROBE = (count) => {
  const w = window;
  w.__arrived = undefined;
  w.__shown = undefined;
  w.__painted = undefined;
  const orig = w.fetch.bind(w);
  w.fetch = async (...a) => {
    const store = location.hash === '#/store';
    const res = await orig(...a);
    const url = String(a[0] instanceof Request ? a[0].url : a[0]);
    // The store's own request: the shell asks the catalog at start too, for the icons.
    if (url.includes('/catalog/catalog.json') && store) {
      const text = res.text.bind(res);
      res.text = async () => {
        const body = await text();
        w.__arrived ??= performance.now();
        return body;
      };
    }
    return res;
  };
  new MutationObserver(() => {
    if (w.__arrived === undefined) return;
    const list = document.querySelector('.store-cards, .store-list');
    if (!list) return;
    if (w.__first === undefined) {
      w.__first = performance.now();
      requestAnimationFrame(() => setTimeout(() => (w.__firstPaint = performance.now()), 0));
    }
    if (w.__shown !== undefined || list.childElementCount < count) return;
    w.__shown = performance.now();
    requestAnimationFrame(() => setTimeout(() => (w.__painted = performance.now()), 0));
  }).observe(document, { subtree: true, childList: true });
};

const shown = apps.filter((a) => a.architectures.length === 0).length;
const require = createRequire(join(repo, 'web/package.json'));
const { chromium } = require('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  // The first load of "/": every file the page fetches, gzipped.
  const first = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const fetched = new Set();
  first.on('request', (r) => {
    const u = new URL(r.url());
    if (u.origin === base && !u.pathname.startsWith('/api/') && !u.pathname.startsWith('/catalog/')) fetched.add(u.pathname);
  });
  await first.goto(base + '/');
  await first.locator('.screen').first().waitFor();
  await first.waitForLoadState('networkidle');
  let gz = 0;
  for (const p of fetched) gz += gzipSync(readFileSync(join(DIST, p === '/' ? 'index.html' : p)), { level: 9 }).length;
  await first.close();

  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(PROBE, shown);
  const firsts = [];
  const firstFrames = [];
  const times = [];
  const frames = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await page.goto(`${base}/?visit=${i}#/stacks`); // a new page each time: the probe starts afresh
    await page.locator('.screen').first().waitFor();
    await page.waitForLoadState('networkidle');
    await page.evaluate(() => (location.hash = '#/store'));
    await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 20000 });
    const r = await page.evaluate(() => ({ arrived: window.__arrived, first: window.__first, firstPaint: window.__firstPaint, shown: window.__shown, painted: window.__painted }));
    if (i === 0) continue; // the first visit also fills the browser's caches
    firsts.push(r.first - r.arrived);
    firstFrames.push(r.firstPaint - r.arrived);
    times.push(r.shown - r.arrived);
    frames.push(r.painted - r.arrived);
  }
  const stat = (xs) => {
    xs.sort((a, b) => a - b);
    return `median ${xs[Math.floor(xs.length / 2)].toFixed(1).padStart(6)}  p90 ${xs[Math.floor(xs.length * 0.9)].toFixed(1).padStart(6)}  max ${xs[xs.length - 1].toFixed(1).padStart(6)}`;
  };
  console.log(`store with ${APPS} apps (${shown} shown), from the catalog's answer (${RUNS} visits, ms):`);
  const verdict = (xs) => (xs[Math.floor(xs.length / 2)] < 200 ? 'median under' : 'median OVER') + ' 200 ms';
  console.log(`  first render      ${stat(firsts)}  ${verdict(firsts)}`);
  console.log(`  its frame         ${stat(firstFrames)}  ${verdict(firstFrames)}`);
  console.log(`  every card        ${stat(times)}`);
  console.log(`  its frame         ${stat(frames)}`);
  console.log(`first load of "/": ${fetched.size} files, ${(gz / 1024).toFixed(1)} KiB gzipped (${gz <= 150 * 1024 ? 'within' : 'OVER'} 150 KiB)`);
} finally {
  await browser.close();
  server.close();
}
