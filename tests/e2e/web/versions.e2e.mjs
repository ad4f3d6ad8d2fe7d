// Changing a service's version in the browser against the daemon on real
// podman and a loopback registry serving versions 1.0 and 1.1 of a small
// image: Change Version to 1.1 with the pin box ticked, the page follows the
// detached update to its end and then shows the pinned 1.1 running; the
// compose file names the pinned tag and podman runs the 1.1 image.
// Screenshots of the dialog and of the result in both themes go to --out.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  args, authRoutesAnswer, check, createAccount, importBusybox, launchBrowser, privatePodman, run,
  signedInContext, Skip, startDaemon, startRegistry, stopPodman, stopRegistry, waitFor, watchPage,
  writeStack,
} from './harness.mjs';

const opts = args();

run('web version change', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-versions-'));
  const podmanState = join(work, 'podman');
  const registryDir = join(work, 'registry');
  // podman trusts the registry's CA through the certs.d folder of this HOME.
  const home = join(work, 'home');
  let env;
  let daemon;
  let browser;
  let page;
  try {
    env = privatePodman(podmanState, '10.213.45.0/24');
    const registry = startRegistry(registryDir, home);
    const cli = { ...env, HOME: home };
    const podman = (...a) => execFileSync('podman', a, { env: cli, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 }).trim();

    // Versions 1.0 and 1.1 of one image: the same files under their own
    // version labels, pushed and then removed here, so that the stack pulls
    // what it runs. The daemon takes its host for freebsd/amd64 and moves a
    // service only to a tag built for it: 1.1 is an index with that build
    // beside this machine's, also pushed as "latest" (the versions list
    // groups the fixed tags under the floating one).
    const repo = `${registry.address}/app`;
    const digest = {};
    const label = (v) => ['--change', `LABEL org.opencontainers.image.version=${v}`];
    importBusybox(cli, work, `${repo}:1.0`, label('1.0'));
    podman('push', '-q', '--digestfile', join(work, 'digest-1.0'), `${repo}:1.0`);
    podman('rmi', '-f', `${repo}:1.0`);
    digest['1.0'] = readFileSync(join(work, 'digest-1.0'), 'utf8').trim();
    const list = 'localhost/app-list:1.1';
    podman('manifest', 'create', list);
    for (const os of ['freebsd', 'linux']) {
      importBusybox(cli, work, `localhost/app-${os}:1.1`, [...label('1.1'), '--os', os, '--arch', 'amd64']);
      podman('manifest', 'add', list, `containers-storage:localhost/app-${os}:1.1`);
    }
    podman('manifest', 'push', '-q', '--all', '--digestfile', join(work, 'digest-1.1'), list, `docker://${repo}:1.1`);
    podman('manifest', 'push', '-q', '--all', list, `docker://${repo}:latest`);
    podman('manifest', 'rm', list);
    podman('rmi', '-f', 'localhost/app-freebsd:1.1', 'localhost/app-linux:1.1');
    digest['1.1'] = readFileSync(join(work, 'digest-1.1'), 'utf8').trim();
    check(/^sha256:/.test(digest['1.1']) && digest['1.0'] !== digest['1.1'], `two pushed digests: ${JSON.stringify(digest)}`);

    const stacksDir = join(work, 'data', 'stacks');
    const composeFile = join(stacksDir, 'demo', 'compose.yaml');
    writeStack(stacksDir, 'demo', `services:\n  web:\n    image: ${repo}:1.0\n    command: ["sleep", "3600"]\n    init: true\n`, { engine: 'podman' });
    daemon = await startDaemon(opts.daemon, { env: { ...env, HOME: home, SSL_CERT_FILE: registry.ca }, stacks: stacksDir });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);
    const up = await fetch(daemon.base + '/api/stacks/demo/up', { method: 'POST', headers: { Cookie: `quorl_session=${token}` } });
    const upText = await up.text();
    check(up.ok && !/^\[error\]/im.test(upText), `demo starts:\n${upText}`);
    // The image the service's container runs, by id.
    const runningImage = () => podman('inspect', '--format', '{{.Image}}', podman('ps', '-q', '--filter', 'label=io.podman.compose.project=demo'));
    const imageOf = (v) => podman('image', 'inspect', '--format', '{{.Id}}', `${repo}@${digest[v]}`);
    check(runningImage() === imageOf('1.0'), 'web runs 1.0 at the start');

    browser = await launchBrowser(opts.web);
    const context = await signedInContext(browser, daemon.base, token, { viewport: { width: 1280, height: 860 } });
    page = await context.newPage();
    page.setDefaultTimeout(30000);
    const problems = watchPage(page);
    const shot = (name) => page.screenshot({ path: join(opts.out, name) });
    // The theme by its attribute: the toggle is under an open dialog's backdrop.
    const setTheme = (t) => page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), t);

    await page.goto(daemon.base + '/#/stacks/demo');
    const card = page.locator('.service[data-service="web"]');
    await waitFor('web running 1.0', async () => (await card.locator('.image').innerText()) === `${repo}:1.0` && (await card.innerText()).includes('running'));

    // The dialog lists the registry's versions; 1.1 is picked and pinned.
    await page.getByRole('button', { name: 'Check for updates' }).click();
    const row = page.locator('.update-panel .upd-row[data-service="web"]');
    await row.getByRole('button', { name: 'Change Version' }).click();
    const dialog = page.locator('.version-dialog');
    const version = dialog.locator('select').nth(1);
    await version.locator('option', { hasText: /^1\.1$/ }).waitFor({ state: 'attached' });
    check((await dialog.innerText()).includes('Currently running 1.0'), `the dialog names the running tag: ${await dialog.innerText()}`);
    await version.selectOption('1.1');
    await dialog.getByLabel(/Pin:/).check();
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`version-dialog-${t}.png`);
    }
    await dialog.getByRole('button', { name: 'Change & Redeploy' }).click();

    // The page follows the update: busy while it runs, then done with its
    // output and no failure, the service running the pinned 1.1.
    await waitFor('the dialog to close', async () => (await dialog.count()) === 0);
    await page.locator('.op-line', { hasText: 'Updating' }).waitFor();
    const pinned = `${repo}:1.1@${digest['1.1']}`;
    await waitFor(
      'the update to end with web running the pinned 1.1',
      async () =>
        (await page.locator('.op-line .spinner').count()) === 0 &&
        (await card.locator('.image').innerText()) === pinned &&
        (await card.innerText()).includes('running'),
      180000,
      250,
    );
    check((await page.locator('.op-error, .banner.danger').count()) === 0, `no failure shown: ${await page.locator('.stack-page').innerText()}`);
    const output = await page.locator('.drawer .logview-text').innerText();
    // The update ends with the watch of the recreated service.
    check(/web has stayed up/.test(output) && !/\[error\]/i.test(output), `the drawer shows the update to its end:\n${output}`);

    check(readFileSync(composeFile, 'utf8').includes(`image: ${pinned}\n`), `compose.yaml names the pinned tag:\n${readFileSync(composeFile, 'utf8')}`);
    check(runningImage() === imageOf('1.1'), 'podman runs the 1.1 image');

    // The update panel, still open, has the service pinned on 1.1.
    await waitFor('the pinned row', async () => /1\.1[\s\S]*Pinned/.test(await row.innerText()), 10000);
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`version-changed-${t}.png`);
    }
    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } catch (e) {
    // What the page showed when it went wrong.
    await page?.screenshot({ path: join(opts.out, 'failure.png') }).catch(() => {});
    if (daemon) console.error(daemon.log().slice(-4000));
    throw e;
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopRegistry(registryDir);
    stopPodman(env, podmanState);
    rmSync(work, { recursive: true, force: true });
  }
});
