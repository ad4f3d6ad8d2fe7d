// The Shell tab in Chromium against the running daemon (started by
// shell_e2e.sh): a shell in a busybox container answers, follows the window's
// size, and is gone from the container once the tab closes; a container
// without a shell says so and does not reconnect.
import { spawnSync } from 'node:child_process';
import { check, launchBrowser, waitFor } from '../web/harness.mjs';

const argv = process.argv.slice(2);
const opt = {};
for (let i = 0; i < argv.length; i += 2) opt[argv[i].replace(/^--/, '')] = argv[i + 1];

const podmanTop = (c) => {
  const r = spawnSync('podman', ['top', c, 'pid', 'args'], { encoding: 'utf8' });
  return r.stdout + r.stderr;
};

const browser = await launchBrowser(opt.web);
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const sizes = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string' && f.payload.startsWith('1')) sizes.push(JSON.parse(f.payload.slice(1)));
    }),
  );
  const screenLines = () =>
    page.$$eval('.xterm-rows > div', (ds) => ds.map((d) => (d.textContent ?? '').replace(/\u00a0/g, ' ').trimEnd()));

  await page.goto(opt.base + '/#/stacks/demo');
  await page.getByRole('tab', { name: 'Shell' }).click();
  await waitFor('the shell to connect', () => page.locator('.shell-status[data-status="connected"]').count(), 20000);
  check(sizes.length >= 1, 'a size frame on open');

  await page.locator('.shell-box').click();
  await page.keyboard.type('echo hello\n');
  await waitFor('the answer to echo', async () => (await screenLines()).includes('hello'));
  const top = podmanTop('demo_app_1');
  check(/\/bin\/sh/.test(top), `the shell runs in the container:\n${top}`);

  const before = sizes.length;
  const boxWidth = () => page.$eval('.shell-box', (b) => b.getBoundingClientRect().width);
  const wide = await boxWidth();
  await page.setViewportSize({ width: 800, height: 700 });
  try {
    await waitFor('a size frame after the resize', () => sizes.length > before && sizes.at(-1).Cols !== sizes[before - 1].Cols);
  } catch (e) {
    throw new Error(`${e.message} (frames ${JSON.stringify(sizes)}, box ${wide} -> ${await boxWidth()})`);
  }
  const last = sizes.at(-1);
  await page.keyboard.type('stty size\n');
  await waitFor(`stty to report ${last.Rows} ${last.Cols}`, async () => (await screenLines()).includes(`${last.Rows} ${last.Cols}`));

  // Closing the tab ends the exec process in the container.
  await page.getByRole('tab', { name: 'Output' }).click();
  await waitFor('the exec process to end', () => !/\/bin\/sh/.test(podmanTop('demo_app_1')), 20000);

  // A container without a shell: the text, status closed, no reconnecting.
  await page.evaluate(() => (location.hash = '#/stacks/bare'));
  await page.getByRole('tab', { name: 'Shell' }).click();
  await waitFor('the no-shell text', async () =>
    (await screenLines()).some((l) => l.includes('This image has no shell, so there is nothing to open here.')),
    20000,
  );
  await waitFor('status closed', () => page.locator('.shell-status[data-status="closed"]').count());
  await new Promise((r) => setTimeout(r, 2000));
  const lines = await screenLines();
  check(!lines.some((l) => l.includes('reconnecting')), `no reconnect after 4001:\n${lines.join('\n')}`);
  check(problems.length === 0, `page errors: ${problems.join('; ')}`);
  console.log('shell e2e (browser): passed');
} catch (e) {
  failed = true;
  console.error(`shell e2e (browser): FAILED: ${e && e.stack ? e.stack : e}`);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
