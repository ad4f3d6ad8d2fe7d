// The System screen's storage panel against the daemon on real podman: the
// disk table, and a left-over app-data folder listed with its size and
// removed with "Delete for good" after its confirmation.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  args, authRoutesAnswer, check, createAccount, launchBrowser, privatePodman, run, signedInContext,
  Skip, startDaemon, stopPodman, waitFor, watchPage,
} from './harness.mjs';

const opts = args();
const IMAGE = 'localhost/busybox:web-e2e-system';

run('web system', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-system-'));
  const apps = join(work, 'apps');
  let env;
  let daemon;
  let browser;
  try {
    env = privatePodman(join(work, 'podman'), '10.213.43.0/24', work, IMAGE);
    mkdirSync(join(apps, 'gone'), { recursive: true });
    writeFileSync(join(apps, 'gone', 'data'), 'x'.repeat(2500));
    daemon = await startDaemon(opts.daemon, { env: { ...env, QUORL_STORAGE_BASE: apps } });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);

    browser = await launchBrowser(opts.web);
    const context = await signedInContext(browser, daemon.base, token);
    const page = await context.newPage();
    const problems = watchPage(page);

    await page.goto(daemon.base + '/#/system');
    await page.locator('.disk-table').waitFor();
    const table = await page.locator('.disk-table').innerText();
    check(/Images/.test(table) && /in use/.test(table) && /reclaimable/.test(table), `the disk table:\n${table}`);
    const row = page.locator('.leftovers li', { hasText: join(apps, 'gone') });
    await row.waitFor();
    check((await row.innerText()).includes('2.5 kB'), `the folder's size: ${await row.innerText()}`);
    await page.screenshot({ path: join(opts.out, 'system.png') });

    await row.getByRole('button', { name: 'Delete for good' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete for good' }).click();
    await waitFor('the folder to go', async () => !existsSync(join(apps, 'gone')), 15000, 100);
    await waitFor('the list to empty', async () => (await page.locator('.leftovers li').count()) === 0);

    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopPodman(env, join(work, 'podman'));
    rmSync(work, { recursive: true, force: true });
  }
});
