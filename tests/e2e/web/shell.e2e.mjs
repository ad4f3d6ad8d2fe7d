// The web interface's shell against the real daemon: files served with their
// cache and security headers, first-account creation with the setup code,
// theme and language switches, sign-out and sign-in, and the sign-in overlay
// when the session is removed on the server. Screenshots go to --out.
import { createHash } from 'node:crypto';
import { request } from 'node:http';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import {
  args, authRoutesAnswer, check, launchBrowser, readSetupCode, run, Skip, startDaemon, waitFor, watchPage,
} from './harness.mjs';

const opts = args();
const USER = 'admin';
const PASSWORD = 'plume garden tortoise 42';

function get(base, path, headers = {}) {
  return new Promise((res, rej) => {
    const req = request(base + path, { headers }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => res({ status: r.statusCode, headers: r.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', rej);
    req.end();
  });
}

async function checkServedFiles(base) {
  const index = await get(base, '/', { 'Accept-Encoding': 'gzip' });
  check(index.status === 200, `"/" answers 200 (got ${index.status})`);
  check(index.headers['content-encoding'] === 'gzip', '"/" is gzipped');
  check(index.headers['cache-control'] === 'no-store', '"/" is no-store');
  const html = gunzipSync(index.body).toString('utf8');
  const inline = /<script>([\s\S]*?)<\/script>/.exec(html);
  check(inline, 'index.html has the inline theme script');
  const hash = createHash('sha256').update(inline[1]).digest('base64');
  const csp = index.headers['content-security-policy'] ?? '';
  check(csp.includes(`script-src 'self' 'sha256-${hash}'`), `the policy names the inline script's hash (${csp})`);
  const script = /src="(\/assets\/index-[^"]+\.js)"/.exec(html);
  check(script, 'index.html loads the application module');
  const asset = await get(base, script[1], { 'Accept-Encoding': 'gzip' });
  check(asset.status === 200, 'the module is served');
  check(asset.headers['cache-control'] === 'public, max-age=31536000, immutable', 'assets are immutable');
  check(!asset.headers['content-security-policy'], 'assets carry no policy');
}

run('web shell', async () => {
  const daemon = await startDaemon(opts.daemon);
  let browser;
  try {
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    await checkServedFiles(daemon.base);

    browser = await launchBrowser(opts.web);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
    const page = await context.newPage();
    const problems = watchPage(page);
    const shot = (name) => page.screenshot({ path: join(opts.out, name) });

    // First account, with the setup code from the host.
    await page.goto(daemon.base + '/');
    await page.getByRole('heading', { name: 'Set up quorl' }).waitFor();
    const initial = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await shot(`signin-setup-${theme}.png`);
    }
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), initial);
    await page.getByLabel('Setup code').fill(readSetupCode(daemon.dataRoot));
    await page.getByLabel('User name').fill(USER);
    // A weak password is not refused, but asks to be confirmed.
    await page.getByLabel('Password', { exact: true }).fill('Password123!');
    await page.getByLabel('Password again').fill('Password123!');
    await page.getByText('Weak', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Set up' }).click();
    await page.getByText('This password is weak: it is one of the most common passwords.').waitFor();
    await page.getByRole('button', { name: 'Use it anyway' }).waitFor();
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByLabel('Password again').fill(PASSWORD);
    await page.getByRole('button', { name: 'Set up' }).click();
    await page.locator('#theme-toggle').waitFor();
    check(!(await page.getByRole('heading', { name: 'Set up quorl' }).isVisible()), 'the setup form is gone');

    // Theme: switched, then kept across a reload.
    const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    const before = await theme();
    await page.locator('#theme-toggle').click();
    const after = await theme();
    check(after !== before, 'the toggle switches the theme');
    await page.reload();
    await page.locator('#theme-toggle').waitFor();
    check((await theme()) === after, 'the theme survives a reload');
    for (const t of ['dark', 'light']) {
      if ((await theme()) !== t) await page.locator('#theme-toggle').click();
      await page.waitForTimeout(50);
      await shot(`dashboard-empty-${t}.png`);
    }

    // Language: French from the settings, then back to English.
    await page.goto(daemon.base + '/#/settings');
    await page.locator('#language').selectOption('fr');
    await page.waitForLoadState('load');
    await waitFor('the page in French', async () => (await page.evaluate(() => document.documentElement.lang)) === 'fr');
    await page.getByRole('heading', { name: 'Réglages' }).waitFor();
    await page.locator('#language').selectOption('en');
    await page.waitForLoadState('load');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();

    // Sign out, then sign in again.
    await page.goto(daemon.base + '/#/stacks');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in to quorl' }).waitFor();
    const shown = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    for (const t of ['dark', 'light']) {
      await page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), t);
      await shot(`signin-form-${t}.png`);
    }
    await page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), shown);
    await page.getByLabel('User name').fill(USER);
    await page.getByLabel('Password').fill('not the password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('wrong user name or password').waitFor();
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('#theme-toggle').waitFor();

    // The session removed on the server: the next request brings the overlay.
    const ended = await page.evaluate(async () => {
      const acct = await (await fetch('/api/auth/account')).json();
      const mine = acct.sessions.find((s) => s.current);
      const r = await fetch('/api/auth/sessions/' + mine.id, { method: 'DELETE' });
      return r.status;
    });
    check(ended === 204, `ending the session answers 204 (got ${ended})`);
    await page.keyboard.press('r');
    await page.getByRole('heading', { name: 'Sign in again' }).waitFor();
    check(await page.locator('#theme-toggle').isVisible(), 'the application stays under the overlay');
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('heading', { name: 'Sign in again' }).waitFor({ state: 'detached' });

    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } finally {
    await browser?.close();
    await daemon.stop();
  }
});
