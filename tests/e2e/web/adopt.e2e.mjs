// The Adopt screen against the daemon on real podman: a container made by
// hand is listed with its proposal and adopted with "Adopt & replace"; the
// new stack runs in its place on the same port, and the list no longer shows
// it. The start is judged as every operation is: no line of the stack's
// output begins "[error]". Screenshots of the screen in both themes go to --out.
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import {
  args, authRoutesAnswer, check, createAccount, freePort, launchBrowser, privatePodman, run,
  sessionFetch, signedInContext, Skip, startDaemon, stopPodman, waitFor, watchPage,
} from './harness.mjs';

const opts = args();
const IMAGE = 'localhost/busybox:web-e2e';

run('web adopt', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-adopt-'));
  let env;
  let daemon;
  let browser;
  try {
    env = privatePodman(join(work, 'podman'), '10.213.47.0/24', work, IMAGE);
    const port = await freePort();
    const podman = (...a) => execFileSync('podman', a, { env, encoding: 'utf8', timeout: 60000 }).trim();
    podman('run', '-d', '--name', 'site', '-p', `127.0.0.1:${port}:8080`, IMAGE, 'httpd', '-f', '-p', '8080');
    const oldId = podman('inspect', '-f', '{{.Id}}', 'site');

    daemon = await startDaemon(opts.daemon, { env });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);
    const send = sessionFetch(daemon.base, token);
    const api = async (path) => {
      const r = await send('GET', path);
      return r.ok ? r.json() : null;
    };

    browser = await launchBrowser(opts.web);
    const context = await signedInContext(browser, daemon.base, token);
    const page = await context.newPage();
    const problems = watchPage(page);
    const themes = async (name) => {
      for (const theme of ['dark', 'light']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        await page.screenshot({ path: join(opts.out, `${name}-${theme}.png`) });
      }
    };

    await page.goto(daemon.base + '/#/adopt');
    const row = page.locator('[data-adopt="site"]');
    await row.waitFor({ timeout: 30000 });
    check((await row.innerText()).includes(IMAGE), 'the row names the image');
    await row.locator('summary').click();
    check((await row.locator('pre').innerText()).includes(`127.0.0.1:${port}:8080`), 'the proposal publishes the port');
    await themes('adopt-list');

    await row.getByRole('button', { name: 'Adopt & replace' }).click();
    await page.locator('.toast-success').waitFor({ timeout: 60000 });
    check(!(await page.locator('.toast-error').count()), `no error toast: ${await page.locator('.toasts').innerText()}`);
    await waitFor('the row to leave the list', async () => (await row.count()) === 0, 30000, 250);

    // The daemon started the stack in the container's place.
    const out = await waitFor('the start to finish', async () => {
      const o = await api('/api/stacks/site/output');
      return o && o.done ? o : null;
    }, 120000, 500);
    const bad = out.text.split('\n').find((l) => l.startsWith('[error]'));
    check(!bad, `the start did not fail: ${bad}\n${out.text}`);
    await waitFor('the stack running', async () => {
      const list = await api('/api/stacks');
      return list && list.some((s) => s.name === 'site' && s.status?.state === 'running');
    }, 60000, 500);
    check(podman('inspect', '-f', '{{.Id}}', 'site') !== oldId, 'a new container runs as site');
    await waitFor('the port to answer', async () => (await fetch(`http://127.0.0.1:${port}/`).catch(() => null)) !== null, 30000, 250);
    await themes('adopt-done');
    check(problems.length === 0, `no console problems: ${problems.join('; ')}`);
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopPodman(env, join(work, 'podman'));
    rmSync(work, { recursive: true, force: true });
  }
});
