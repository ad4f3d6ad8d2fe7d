// What the dashboard and the stack page tell a user when something fails,
// against the daemon on real podman: a stack whose image does not exist is
// started from its dashboard card (the card and a toast tell why), its chip
// differs from a never-started stack's and only it counts as a problem, its
// Output tab still shows the failed run after a reload, a running service
// shows its published port, times and texts follow the language, a long name
// is cut, the sign-in hint names the stacks directory, and the page asks
// only routes it shows. Screenshots of the dashboard in both themes and both
// languages go to --out.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  args, authRoutesAnswer, check, createAccount, freePort, launchBrowser, privatePodman, run,
  sessionFetch, Skip, startDaemon, stopPodman, waitFor, watchPage, writeStack,
} from './harness.mjs';

const opts = args();
const IMAGE = 'localhost/busybox:web-e2e-failures';
// A registry on a closed loopback port: the pull fails at once.
const MISSING = '127.0.0.1:9/quorl/missing:1.0';
const LONG = 'a-stack-with-a-name-long-enough-to-run-under-the-buttons-of-its-row-' + 'x'.repeat(12);

const sleeper = (image) => `services:\n  app:\n    image: ${image}\n    command: ["sleep", "3600"]\n    init: true\n`;
const web = (port) =>
  `services:\n  web:\n    image: ${IMAGE}\n    command: ["httpd", "-f", "-p", "8080"]\n    init: true\n` +
  `    ports:\n      - "127.0.0.1:${port}:8080"\n`;

// Routes the page may ask; everything else it must leave alone.
const ALLOWED = [
  /^\/$/, /^\/assets\//, /^\/favicon\.svg$/, /^\/engines\//, /^\/catalog\/catalog\.json$/,
  /^\/api\/(auth\/state|about|stacks|updates|adopt\/names|events|conditions|names|setup\/state)$/, /^\/api\/stacks\/[^/]+(\/(output|logs))?$/,
  /^\/api\/stacks\/[^/]+\/(up|down|restart|update|login)$/, /^\/api\/mount-options$/,
];

run('web failures', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-failures-'));
  const podmanState = join(work, 'podman');
  let env;
  let daemon;
  let browser;
  try {
    env = privatePodman(podmanState, '10.213.42.0/24', work, IMAGE);
    const port = await freePort();
    const stacksDir = join(work, 'data', 'stacks');
    writeStack(stacksDir, 'shop', web(port));
    writeStack(stacksDir, 'halted', sleeper(IMAGE));
    writeStack(stacksDir, 'idle', sleeper(IMAGE));
    writeStack(stacksDir, 'broken', sleeper(MISSING));
    writeStack(stacksDir, LONG, sleeper(IMAGE));
    daemon = await startDaemon(opts.daemon, { env, stacks: stacksDir });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);
    const send = sessionFetch(daemon.base, token);
    const api = async (method, path) => {
      const r = await send(method, path);
      return { status: r.status, text: await r.text() };
    };
    for (const [name, action] of [['shop', 'up'], ['halted', 'up'], ['halted', 'down']]) {
      const r = await api('POST', `/api/stacks/${name}/${action}`);
      check(r.status === 200 && !/^\[error\]/m.test(r.text), `${action} ${name} works:\n${r.text}`);
    }

    browser = await launchBrowser(opts.web);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
    const page = await context.newPage();
    const problems = watchPage(page);
    const shot = (name) => page.screenshot({ path: join(opts.out, name) });
    const setTheme = async (t) => {
      const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      if (now !== t) await page.locator('#theme-toggle').click();
    };

    // Every request of the page, and how often each route that answered 501
    // was asked since the page last loaded.
    const asked = new Set();
    const askedAgain = [];
    let absent = new Map();
    page.on('framenavigated', (f) => {
      if (f === page.mainFrame()) absent = new Map();
    });
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.origin === daemon.base) asked.add(u.pathname);
    });
    page.on('response', (r) => {
      if (r.status() !== 501) return;
      const path = new URL(r.url()).pathname;
      absent.set(path, (absent.get(path) ?? 0) + 1);
      if (absent.get(path) === 2) askedAgain.push(path);
    });

    // Signed out: the hint names the stacks directory the daemon runs with.
    await page.goto(daemon.base + '/#/stacks');
    await page.getByRole('heading', { name: 'Sign in to quorl' }).waitFor();
    const hint = await page.locator('.signin .hint code').innerText();
    check(hint === `dovuva passwd --stacks-dir ${stacksDir}`, `the sign-in hint gives the stacks directory (${hint})`);

    const url = new URL(daemon.base);
    await context.addCookies([{ name: 'quorl_session', value: token, domain: url.hostname, path: '/' }]);
    await page.reload();
    const card = (name) => page.locator(`.dashboard [data-stack="${name}"]`);
    const chip = (where) => where.locator('.chip').getAttribute('data-chip');
    const row = (name) => page.locator(`.sidebar [data-stack="${name}"]`);
    await card('broken').waitFor();

    const chipsNow = async () =>
      Object.fromEntries(await Promise.all(['shop', 'halted', 'idle', 'broken'].map(async (n) => [n, await chip(card(n))])));
    await waitFor('the chips of running, stopped and never-started stacks', async () => {
      const c = await chipsNow();
      return c.shop === 'running' && c.halted === 'stopped' && c.idle === 'notStarted' && c.broken === 'notStarted';
    });
    check(!(await page.locator('.filter-chip[data-filter="problem"]').count()), 'nothing counts as a problem yet');

    // Start the broken stack from its card: the card and a toast tell why it failed.
    await card('broken').getByRole('button', { name: 'Start', exact: true }).click();
    const toast = page.locator('.toast-error');
    await toast.waitFor({ timeout: 120000 });
    const toastText = await toast.innerText();
    const detail = JSON.parse((await api('GET', '/api/stacks/broken')).text);
    const recorded = detail.state?.last_failure?.message ?? '';
    check(recorded !== '', 'the daemon recorded the failure');
    check(toastText.includes('broken — Start failed: ' + recorded.split('\n')[0]), `the toast gives the failure (${toastText})`);
    const onCard = await card('broken').locator('.card-failure').innerText();
    check(onCard === 'Start failed: ' + recorded.split('\n')[0], `the card gives the failure (${onCard})`);

    await waitFor('the failed chip', async () => (await chip(card('broken'))) === 'failed', 30000, 250);
    check((await chip(card('idle'))) === 'notStarted', 'the never-started stack keeps its own chip');
    check((await chip(row('broken'))) === 'failed' && (await chip(row('idle'))) === 'notStarted', 'the sidebar tells them apart too');
    const problemChip = page.locator('.filter-chip[data-filter="problem"]');
    check((await problemChip.locator('.count').innerText()) === '1', 'Problems counts the failed stack only');
    await problemChip.click();
    const shown = () => page.locator('.sidebar .stack-row').evaluateAll((els) => els.map((e) => e.dataset.stack));
    await waitFor('only the failed stack under Problems', async () => JSON.stringify(await shown()) === '["broken"]');
    await problemChip.click();
    await waitFor('every stack again', async () => (await shown()).length === 5);

    // A long name is cut before the buttons, and whole on hover.
    const long = card(LONG).locator('h2');
    check((await long.getAttribute('title')) === LONG, 'the long name is whole in its title');
    const [cut, nameRight, buttonsLeft] = await card(LONG).evaluate((el) => {
      const h = el.querySelector('h2');
      return [h.scrollWidth > h.clientWidth, h.getBoundingClientRect().right, el.querySelector('.actions').getBoundingClientRect().left];
    });
    check(cut && nameRight <= buttonsLeft, `the long name is cut before the buttons (${nameRight} > ${buttonsLeft})`);

    await page.mouse.move(0, 0);
    await toast.locator('button').click(); // screenshots without the toast
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`dashboard-en-${t}.png`);
    }

    // After a reload the Output tab still shows the failed run.
    await page.goto(daemon.base + '/#/stacks/broken');
    await page.reload();
    await page.locator('.drawer .logview-text').waitFor();
    await waitFor('the kept output', async () => (await page.locator('.drawer .logview-text').innerText()).includes('[error] '));
    const bannerTime = await page.locator('.banner.danger .muted').innerText();
    check(/^\d{1,2}:\d{2}\s[AP]M$/.test(bannerTime), `English times on the browser's clock (${bannerTime})`);

    // The running service shows its published port, as a link.
    await page.evaluate(() => (location.hash = '#/stacks/shop'));
    const link = page.locator('.service[data-service="web"] .ports a');
    await link.waitFor();
    check((await link.innerText()) === `127.0.0.1:${port}`, 'the port gives the host address and port');
    check((await link.getAttribute('href')) === `http://127.0.0.1:${port}/`, 'the port links to the app');
    check((await page.locator('.service[data-service="web"] .ports').innerText()).includes('→ 8080'), 'the port gives the container port');

    // French: its own words, a 24-hour clock, the search field's whole placeholder.
    await page.evaluate(() => localStorage.setItem('quorl-locale', 'fr'));
    await page.goto(daemon.base + '/#/stacks/broken');
    await page.reload();
    await page.locator('.banner.danger').waitFor();
    check((await page.locator('.banner.danger strong').innerText()) === 'Le démarrage a échoué', 'the banner is French');
    const frTime = await page.locator('.banner.danger .muted').innerText();
    check(/^\d{2}:\d{2}$/.test(frTime), `French times on a 24-hour clock (${frTime})`);
    const fits = await page.locator('.logview-tools input[type="search"]').evaluate((el) => {
      const cs = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${cs.fontSize} ${cs.fontFamily}`;
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return ctx.measureText(el.placeholder).width <= room;
    });
    check(fits, 'the log search placeholder is not cut');
    await page.evaluate(() => (location.hash = '#/stacks'));
    await card('broken').waitFor();
    check((await card('broken').locator('.chip').innerText()) === 'En échec', 'the chip is French');
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`dashboard-fr-${t}.png`);
    }
    await page.evaluate(() => (location.hash = '#/stacks/shop'));
    await page.locator('.service[data-service="web"] .ports').waitFor();
    await shot('stack-page-fr-light.png');

    const stray = [...asked].filter((p) => !ALLOWED.some((re) => re.test(p)));
    check(stray.length === 0, `the page asks only routes it shows: ${stray.join(', ')}`);
    check(askedAgain.length === 0, `a route that answered 501 is not asked again: ${askedAgain.join(', ')}`);
    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopPodman(env, podmanState);
    rmSync(work, { recursive: true, force: true });
  }
});
