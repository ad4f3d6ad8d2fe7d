// The stacks dashboard and the stack page against the daemon on real podman:
// stacks written into the stacks directory by the test are started from the
// page (the output drawer follows to the end), seen running on the dashboard
// through the events, stopped, filtered by status and reordered by drag and
// drop (kept after a reload). Screenshots go to --out.
import { join } from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import {
  args, authRoutesAnswer, check, createAccount, launchBrowser, privatePodman, run, signedInContext,
  Skip, startDaemon, stopPodman, waitFor, watchPage, writeStack,
} from './harness.mjs';

const opts = args();
const IMAGE = 'localhost/busybox:web-e2e';
const SLEEPER = `services:\n  app:\n    image: ${IMAGE}\n    command: ["sleep", "3600"]\n    init: true\n`;

run('web stacks', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-stacks-'));
  let env;
  let daemon;
  let browser;
  try {
    env = privatePodman(join(work, 'podman'), '10.213.41.0/24', work, IMAGE);
    const stacksDir = join(work, 'data', 'stacks');
    for (const name of ['alpha', 'beta']) writeStack(stacksDir, name, SLEEPER);
    daemon = await startDaemon(opts.daemon, { env, stacks: stacksDir });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);
    const list = await fetch(daemon.base + '/api/stacks', { headers: { Cookie: `quorl_session=${token}` } });
    if (!list.ok) throw new Skip(`the daemon does not list stacks yet (${list.status})`);

    browser = await launchBrowser(opts.web);
    const context = await signedInContext(browser, daemon.base, token);
    const page = await context.newPage();
    const problems = watchPage(page);
    const shot = (name) => page.screenshot({ path: join(opts.out, name) });
    const setTheme = async (t) => {
      const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      if (now !== t) await page.locator('#theme-toggle').click();
    };
    const sidebarRow = (name) => page.locator(`.sidebar [data-stack="${name}"]`);
    const card = (name) => page.locator(`.dashboard [data-stack="${name}"]`);

    await page.goto(daemon.base + '/#/stacks');
    await card('alpha').waitFor();
    await card('beta').waitFor();

    // Start alpha from its page; the drawer follows the stream to its end.
    await page.goto(daemon.base + '/#/stacks/alpha');
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.locator('.drawer .logview-text').waitFor();
    await waitFor('the start to finish', async () => !(await page.locator('.op-line .spinner').count()), 120000, 250);
    const output = await page.locator('.drawer .logview-text').innerText();
    check(output.trim().length > 0 && !output.includes('No output yet'), 'the drawer shows the operation output');
    check(!(await page.locator('.op-error').count()), `the start did not fail:\n${output}`);

    // The dashboard shows it running without a reload (events).
    await page.evaluate(() => (location.hash = '#/stacks'));
    await waitFor('alpha running on the dashboard', async () => (await card('alpha').locator('.chip').innerText()) === 'Running', 60000, 250);
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`dashboard-${t}.png`);
    }

    // Filter by status: Running keeps alpha only.
    await page.locator('.filter-chip[data-filter="running"]').click();
    await waitFor('only alpha in the sidebar', async () => (await sidebarRow('beta').count()) === 0 && (await sidebarRow('alpha').count()) === 1);
    await page.locator('.filter-chip[data-filter="running"]').click(); // back to All
    await sidebarRow('beta').waitFor();

    // Stop it from its page, after the confirmation.
    await page.evaluate(() => (location.hash = '#/stacks/alpha'));
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`stack-page-${t}.png`);
    }
    await page.getByRole('button', { name: 'Stop…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Stop', exact: true }).click();
    await waitFor('alpha stopped', async () => (await sidebarRow('alpha').locator('.chip').innerText()) === 'Stopped', 120000, 250);

    // Reorder: drop beta on the upper half of alpha; the order survives a reload.
    const names = () => page.locator('.sidebar .stack-row').evaluateAll((els) => els.map((e) => e.dataset.stack));
    check(JSON.stringify(await names()) === '["alpha","beta"]', 'natural order before dragging');
    await sidebarRow('beta').dragTo(sidebarRow('alpha'), { targetPosition: { x: 20, y: 3 } });
    await waitFor('beta first', async () => JSON.stringify(await names()) === '["beta","alpha"]');
    await page.reload();
    await sidebarRow('alpha').waitFor();
    check(JSON.stringify(await names()) === '["beta","alpha"]', 'the order is kept after a reload');

    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopPodman(env, join(work, 'podman'));
    rmSync(work, { recursive: true, force: true });
  }
});
