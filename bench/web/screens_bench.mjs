// First data load and render of the host screens: for each screen, the time
// from the last of its answers arriving to the screen showing them, over
// repeated visits. The built web interface (web/dist, or --dist) is served on
// loopback with fixed answers of a busy host (200 volumes and 50 anonymous
// ones, 60 networks, 10 host conditions), and headless Chromium visits each
// screen. The settings tabs get a host with 8 app-data locations, 20 folder
// sets, 12 catalogs, 30 signed-in browsers and 50 activity entries; the
// first-run wizard a report of 20 checks. Not a test: it prints the figures.
//
//   cd web && npm run build && cd .. && node bench/web/screens_bench.mjs [--runs 20] [--dist web/dist]
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sendDistFile } from './dist.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf('--' + name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const RUNS = Number(opt('runs', '20'));
const DIST = resolve(opt('dist', join(repo, 'web/dist')));
if (!existsSync(join(DIST, 'index.html'))) {
  console.error(`no built web interface at ${DIST}: run npm run build in web/ first`);
  process.exit(2);
}

const volumes = [];
for (let i = 0; i < 200; i++) {
  volumes.push({ name: `data-${String(i).padStart(3, '0')}`, driver: 'local', mountpoint: `/var/db/containers/storage/volumes/data-${i}/_data`, createdAt: '2026-12-01T10:00:00Z', ...(i % 7 === 0 ? { usedBy: [`app${i}`] } : {}) });
}
for (let i = 0; i < 50; i++) volumes.push({ name: `${(i * 2654435761).toString(16).padStart(12, '0')}${'0'.repeat(52)}`, driver: 'local', anonymous: true, mountpoint: '/x' });
const networks = [];
for (let i = 0; i < 60; i++) {
  networks.push({ name: `net${i}`, driver: i % 3 ? 'bridge' : 'epair', subnet: `10.${100 + i}.0.0/24`, gateway: `10.${100 + i}.0.1`, engines: ['podman'], addressSource: i % 3 ? 'pool' : 'dhcp', usedBy: [`app${i}`, `app${i + 1}`], ...(i % 10 === 0 ? { subnet6: `fd00:${i}::/64` } : {}) });
}
const conditions = [];
for (let i = 0; i < 10; i++) conditions.push({ id: `check-${i}`, severity: ['critical', 'warning', 'info'][i % 3], title: `Condition ${i}`, detail: 'detail', why: 'why it matters', commands: ['service x start'], installable: i % 2 === 0 });

const catalogs = Array.from({ length: 12 }, (_, i) => ({ id: `cat${i}`, name: `Catalog ${i}`, url: `https://catalog${i}.example`, apps: 40 + i, enabled: i % 4 !== 0, fetchedAt: '2026-12-12T17:00:00Z' }));
const folderSets = Array.from({ length: 20 }, (_, i) => ({ id: `set${i}`, name: ['Movies', 'TV', 'Music', 'Photos', `Set ${i}`][i % 5], folders: [`/data/media/${i}/a`, `/data/media/${i}/b`, `/data/media/${i}/c`] }));
const sessions = Array.from({ length: 30 }, (_, i) => ({ id: `s${String(i).padStart(15, '0')}`, browser: i % 2 ? 'Mozilla/5.0 (X11; FreeBSD amd64; rv:121.0) Gecko/20100101 Firefox/121.0' : 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36', addr: `192.168.1.${i + 2}`, created: '2026-12-01T10:00:00Z', lastUsed: '2026-12-12T17:30:00Z', current: i === 0 }));
const activity = Array.from({ length: 50 }, (_, i) => ({ time: '2026-12-12T16:00:00Z', kind: ['failed', 'password', 'new-address'][i % 3], addr: `10.0.0.${i}`, text: `event ${i}` }));

const API = {
  '/api/auth/state': { account: true, signedIn: true, user: 'admin', off: false },
  '/api/about': { version: '0.4.3', os: 'freebsd', hostname: 'bench' },
  '/api/stacks': [],
  '/api/updates': { stacks: {}, refreshing: false },
  '/api/names': { ready: false },
  '/api/conditions': { checkedAt: '2026-12-12T18:00:00Z', conditions },
  '/api/engine': { default: 'podman', engines: [{ name: 'podman', default: true, available: true, enabled: true }] },
  '/api/volumes': volumes,
  '/api/networks': networks,
  '/api/settings/network': { forEngine: { podman: 'net1' } },
  '/api/networks/kinds': { kinds: [{ id: 'lan', label: 'epair', parentLabel: 'Bridge', supportsDhcp: true, supportsRange: true, needsGateway: true }, { id: 'nat', label: 'bridge' }], note: '', canRemove: true },
  '/api/networks/parents': [{ name: 'lanbridge', subnet: '192.168.1.0/24' }],
  '/api/setup': { os: 'freebsd', mode: 'host', canInstall: true, checks: Array.from({ length: 20 }, (_, i) => ({ id: `c${i}`, name: `Check ${i}`, status: i % 5 ? 'ok' : 'fail', detail: 'd' })) },
  '/api/maintenance/df': { engine: 'podman', capabilities: { containers: true, images: true, allImages: true, volumes: true, networks: true, build: false }, rows: [{ type: 'Images', total: 10, active: 5, size: '1.2GB', reclaimable: '300MB (25%)', rawReclaimable: 3e8 }] },
  '/api/maintenance/leftovers': { folders: [] },
  '/catalog/catalog.json': { apps: [] },
  '/api/settings/storage': { base: '/data/apps0', default: '/var/db/quorl/containers', locations: Array.from({ length: 8 }, (_, i) => `/data/apps${i}`) },
  '/api/folder-sets': { sets: folderSets, presets: [] },
  '/api/plugins': { plugins: [{ name: 'homelab', label: 'Homelab', description: 'Preset folder sets', enabled: true }] },
  '/api/catalogs': catalogs,
  '/api/setup/state': { done: true, defaultCatalog: 'https://catalog0.example', defaultCatalogName: 'cat0' },
  '/api/settings/restart': { podman: { policy: 'on-failure', retries: 3 } },
  '/api/settings/wizard': { detail: 2 },
  '/api/settings/catalog-refresh': { interval: '6h', default: '6h', options: ['off', '1h', '6h', '24h'], lastRun: '2026-12-12T17:00:00Z', lastError: '', nextDue: '2026-12-12T23:00:00Z' },
  '/api/auth/account': { user: 'admin', sessions, activity },
};

const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/api/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write(': open\n\n');
    return;
  }
  if (path in API) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(API[path]));
    return;
  }
  if (path.startsWith('/api/')) {
    res.writeHead(501, { 'Content-Type': 'text/plain' });
    res.end('not implemented\n');
    return;
  }
  sendDistFile(res, DIST, path);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// In the page: when each API answer's body arrived, and when a screen first
// showed its data (the element marked data-loaded inside it).
const PROBE = () => {
  const w = window;
  w.__answers = [];
  w.__shown = {};
  const orig = w.fetch.bind(w);
  w.fetch = async (...a) => {
    const res = await orig(...a);
    const url = String(a[0] instanceof Request ? a[0].url : a[0]);
    const text = res.text.bind(res);
    res.text = async () => {
      const body = await text();
      w.__answers.push({ url, at: performance.now() });
      return body;
    };
    return res;
  };
  new MutationObserver(() => {
    for (const el of document.querySelectorAll('[data-screen]')) {
      const name = el.getAttribute('data-screen');
      if (w.__shown[name] === undefined && (el.matches('[data-loaded]') || el.querySelector('[data-loaded]'))) w.__shown[name] = performance.now();
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-loaded'] });
};

const SCREENS = [
  { name: 'volumes', hash: '#/volumes', routes: ['/api/engine', '/api/volumes'] },
  { name: 'networks', hash: '#/networks', routes: ['/api/networks', '/api/settings/network', '/api/networks/kinds', '/api/networks/parents', '/api/engine'] },
  { name: 'system', hash: '#/system', routes: ['/api/setup', '/api/engine', '/api/about'] },
  { name: 'settings-storage', hash: '#/settings/storage', routes: ['/api/settings/storage', '/api/folder-sets'] },
  { name: 'settings-extensions', hash: '#/settings/extensions', routes: ['/api/engine', '/api/plugins'] },
  { name: 'settings-catalogs', hash: '#/settings/catalogs', routes: ['/api/catalogs'] },
  { name: 'settings-names', hash: '#/settings/names', routes: ['/api/names'] },
  { name: 'settings-advanced', hash: '#/settings/advanced', routes: ['/api/settings/restart', '/api/engine', '/api/settings/wizard', '/api/settings/catalog-refresh'] },
  { name: 'settings-account', hash: '#/settings/account', routes: ['/api/auth/account'] },
  // The wizard opens over the dashboard; skipping it closes it for the next visit.
  { name: 'setup', hash: '#/setup', routes: ['/api/engine', '/api/setup'], leave: '.setup-foot button.link' },
];

const require = createRequire(join(repo, 'web/package.json'));
const { chromium } = require('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(PROBE);
  await page.goto(base + '/#/stacks');
  await page.locator('.screen').first().waitFor();
  const results = {};
  for (const s of SCREENS) {
    const times = [];
    for (let i = 0; i < RUNS + 1; i++) {
      if (s.leave && (await page.locator(s.leave).count())) await page.locator(s.leave).click();
      await page.evaluate(() => {
        window.__answers = [];
        window.__shown = {};
        location.hash = '#/stacks';
      });
      await page.waitForFunction(() => !document.querySelector('[data-screen]'));
      await page.evaluate((h) => (location.hash = h), s.hash);
      await page.waitForFunction((n) => window.__shown[n] !== undefined, s.name, { timeout: 10000 });
      const { answers, shown } = await page.evaluate((n) => ({ answers: window.__answers, shown: window.__shown[n] }), s.name);
      const mine = answers.filter((a) => s.routes.some((r) => new URL(a.url, base).pathname === r) && a.at <= shown);
      if (mine.length === 0) throw new Error(`${s.name}: no answer before it showed`);
      if (i > 0) times.push(shown - Math.max(...mine.map((a) => a.at))); // the first visit also loads the screen's chunk
    }
    times.sort((a, b) => a - b);
    results[s.name] = { median: times[Math.floor(times.length / 2)], p90: times[Math.floor(times.length * 0.9)], max: times[times.length - 1] };
  }
  console.log(`first data load and render after the answers arrive (${RUNS} visits each, ms):`);
  for (const [name, r] of Object.entries(results)) {
    console.log(`  ${name.padEnd(19)} median ${r.median.toFixed(1).padStart(6)}  p90 ${r.p90.toFixed(1).padStart(6)}  max ${r.max.toFixed(1).padStart(6)}  ${r.max < 150 ? 'under' : 'OVER'} 150 ms`);
  }
} finally {
  await browser.close();
  server.close();
}
