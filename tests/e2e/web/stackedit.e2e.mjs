// Editing a stack in the browser against the daemon on real podman, as a
// new user would: the file tabs show the files with their variable labels,
// a value set from a label rewrites .env, Save (or the conflict banner of a
// second tab), Apply Changes, the update panel's requests, the policy
// clamps, a compose that does not parse, the new-stack template, and delete
// with its preview. Routes the daemon does not have yet are answered by
// request interception with small fixtures. Screenshots of the editor, the
// update panel and the delete dialog in both themes go to --out, and the
// editor's readiness on a 3,000-line compose is printed.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  args, authRoutesAnswer, check, createAccount, freePort, launchBrowser, privatePodman, run,
  sessionFetch, signedInContext, Skip, startDaemon, stopPodman, waitFor, watchPage, writeStack,
} from './harness.mjs';

const opts = args();
const IMAGE = 'localhost/busybox:web-e2e-stackedit';

const bistroCompose = (port, data) =>
  `services:\n  web:\n    image: ${IMAGE}\n    command: ["httpd", "-f", "-p", "8080"]\n    init: true\n` +
  `    volumes:\n      - "${data}:/data"\n` +
  `    environment:\n      GREETING: \${GREETING}\n      MODE: \${MODE:-quiet}\n      API_TOKEN: \${API_TOKEN}\n` +
  `    ports:\n      - "127.0.0.1:\${PORT:-${port}}:8080"\n` +
  `  worker:\n    image: ${IMAGE}\n    command: ["sleep", "3600"]\n    init: true\n`;

run('web stack editing', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-stackedit-'));
  const podmanState = join(work, 'podman');
  let env;
  let daemon;
  let browser;
  try {
    env = privatePodman(podmanState, '10.213.47.0/24', work, IMAGE);
    const port = await freePort();
    const stacksDir = join(work, 'data', 'stacks');
    // The stack's app data: its folder under the storage base, which it binds.
    const storage = join(work, 'apps');
    const appData = join(storage, 'bistro');
    mkdirSync(join(appData, 'data'), { recursive: true });
    writeFileSync(join(appData, 'data', 'blob'), Buffer.alloc(3 * 1024 * 1024));
    writeStack(stacksDir, 'bistro', bistroCompose(port, join(appData, 'data')), { engine: 'podman' });
    writeFileSync(join(stacksDir, 'bistro', '.env'), 'GREETING="hello there"\nAPI_TOKEN=s3cret\nUNUSED=1\n');
    writeStack(stacksDir, 'bad', 'services:\n  app:\n    image: x\n   ports: [80]\n', { engine: 'podman' });
    const big = ['services:'];
    for (let i = 0; big.length < 3000; i++) big.push(`  s${i}:`, `    image: \${IMG_${i % 50}:-busybox}`, `    command: ["sleep", "\${T:-1}"]`);
    writeStack(stacksDir, 'big', big.join('\n') + '\n', { engine: 'podman' });
    daemon = await startDaemon(opts.daemon, { env: { ...env, QUORL_STORAGE_BASE: storage }, stacks: stacksDir });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);
    const send = sessionFetch(daemon.base, token);
    const api = async (method, path, body) => {
      const r = await send(method, path, body);
      return { status: r.status, text: await r.text() };
    };
    const up = await api('POST', '/api/stacks/bistro/up');
    check(up.status === 200 && !/^\[error\]/m.test(up.text), `bistro starts:\n${up.text}`);
    const saveProbe = await api('POST', '/api/stacks/bistro/save', { compose: '', env: '', baseHash: 'none' });
    const realSave = saveProbe.status !== 501;
    console.log(`save route: ${realSave ? 'the daemon' : 'intercepted'} (probe answered ${saveProbe.status})`);

    browser = await launchBrowser(opts.web);
    const context = await signedInContext(browser, daemon.base, token, { viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    const problems = watchPage(page);
    const shot = (name) => page.screenshot({ path: join(opts.out, name) });
    // The theme by its attribute: the toggle is under an open dialog's backdrop.
    const setTheme = (t) => page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), t);
    const toastWith = (text) => page.locator('.toast', { hasText: text });

    // The first load of "/" does not fetch the editor.
    const scripts = new Set();
    page.on('request', (r) => r.resourceType() === 'script' && scripts.add(new URL(r.url()).pathname));
    await page.goto(daemon.base + '/#/stacks');
    await page.locator('.sidebar [data-stack="bistro"]').waitFor();
    check(![...scripts].some((s) => /Files-/.test(s)), `the editor is not in the first load: ${[...scripts].join(', ')}`);

    // A compose that does not parse says why, with its line.
    await page.evaluate(() => (location.hash = '#/stacks/bad'));
    const err = page.locator('.compose-error');
    await err.waitFor();
    check(/line 4/.test(await err.innerText()), `the parse error names its line: ${await err.innerText()}`);
    check((await page.locator('text=This stack has no services.').count()) === 0, 'no "no services" for a broken file');

    // The compose tab shows the text with labels; a secret is masked.
    await page.evaluate(() => (location.hash = '#/stacks/bistro/compose'));
    const editor = page.locator('.code-editor .cm-content');
    await editor.waitFor();
    check((await editor.innerText()).includes('GREETING: ${GREETING}'), 'the compose tab shows the file');
    const label = (name) => page.locator(`.code-editor .var-label[data-var="${name}"]`).first();
    await waitFor('the labels', async () => (await label('GREETING').innerText()) === '= hello there');
    check((await label('MODE').innerText()) === '= quiet · default', 'a default is labelled');
    check((await label('API_TOKEN').innerText()) === '= ••••••', 'a secret is masked');
    check((await page.locator('.vars').innerText()).includes('UNUSED'), 'the panel lists the unused name');
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`editor-${t}.png`);
    }

    // Setting a value from its label rewrites .env with quotes where needed.
    await label('MODE').click();
    const value = page.locator('.dialog textarea.var-value');
    await value.fill('very loud');
    await page.locator('.dialog').getByRole('button', { name: 'Set', exact: true }).click();
    await waitFor('the new label', async () => (await label('MODE').innerText()) === '= very loud');
    await page.evaluate(() => (location.hash = '#/stacks/bistro/env'));
    await waitFor('the .env text', async () => (await editor.innerText()).includes('MODE="very loud"'));

    // A second tab opened before the save.
    const otherContext = await signedInContext(browser, daemon.base, token, { viewport: { width: 1280, height: 860 } });
    const other = await otherContext.newPage();
    other.setDefaultTimeout(30000);
    await other.goto(daemon.base + '/#/stacks/bistro/env');
    await other.locator('.code-editor .cm-content').waitFor();

    if (!realSave) {
      await page.route('**/api/stacks/bistro/save', async (route) => {
        const body = route.request().postDataJSON();
        check(body.baseHash && body.env.includes('MODE="very loud"'), `the save body: ${JSON.stringify(body)}`);
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ composeHash: 'after', warnings: ['port 8080 is also used by x'] }) });
      });
      await other.route('**/api/stacks/bistro/save', (route) => route.fulfill({ status: 409, body: 'compose changed' }));
    }
    await page.locator('#save-button').click();
    await toastWith('Changes saved').waitFor();
    if (!realSave) await page.locator('.toast-error', { hasText: 'port 8080 is also used' }).waitFor();
    const apply = page.locator('.banner.apply');
    await apply.waitFor();
    if (realSave) {
      check(readFileSync(join(stacksDir, 'bistro', '.env'), 'utf8').includes('MODE="very loud"'), 'the .env file was written');
    }

    // The other tab's save meets the conflict banner and keeps its edits.
    await other.bringToFront();
    await other.locator('.code-editor .cm-content').click();
    await other.keyboard.press('Control+End');
    await other.keyboard.type('\nEXTRA=1');
    await other.locator('#save-button').click();
    await other.locator('.banner.conflict').waitFor();
    check((await other.locator('.code-editor .cm-content').innerText()).includes('EXTRA=1'), 'the edits stay after a conflict');
    await other.locator('.banner.conflict').getByRole('button', { name: 'Reload' }).click();
    await waitFor('the reload', async () => !(await other.locator('.code-editor .cm-content').innerText()).includes('EXTRA=1'));
    await otherContext.close();
    await page.bringToFront();

    // Apply Changes recreates the service.
    if (realSave) {
      await apply.getByRole('button', { name: 'Apply Changes' }).click();
      await waitFor('the apply to end', async () => (await apply.count()) === 0, 120000, 250);
    } else {
      await apply.getByRole('button', { name: 'Not now' }).click();
      await waitFor('the banner to go', async () => (await apply.count()) === 0);
    }

    // A bind mount picked with the folder browser, then saved.
    const mountsProbe = await api('POST', '/api/compose/mounts', { compose: 'services: {}\n', env: '', op: 'list' });
    const mountAsked = [];
    if (mountsProbe.status === 501) {
      await page.route((u) => u.pathname === '/api/compose/mounts', async (r) => {
        const body = r.request().postDataJSON();
        mountAsked.push(body);
        const compose = body.compose.replace(/(  worker:\n)/, `$1    volumes:\n      - "${body.source}:${body.dest}"\n`);
        const services = JSON.parse((await api('GET', '/api/stacks/bistro')).text).services.map((sv) =>
          sv.name === body.service ? { ...sv, volumes: [{ source: body.source, dest: body.dest, kind: 'bind' }] } : sv,
        );
        await r.fulfill({ contentType: 'application/json', body: JSON.stringify({ compose, services }) });
      });
    }
    await page.evaluate(() => (location.hash = '#/stacks/bistro'));
    const worker = page.locator('.service[data-service="worker"]');
    await worker.getByRole('button', { name: 'Add a mount' }).click();
    const add = page.locator('.add-mount');
    await add.getByRole('button', { name: 'Browse…' }).click();
    const browserDialog = page.getByRole('dialog', { name: 'Choose a folder' });
    const folderPath = browserDialog.locator('.folder-path input');
    await folderPath.fill(storage);
    await browserDialog.getByRole('button', { name: 'Go' }).click();
    await browserDialog.locator('.folder-list').getByRole('button', { name: 'bistro' }).click();
    await waitFor('the bistro folder', async () => (await folderPath.inputValue()) === appData);
    await browserDialog.getByRole('button', { name: 'Use this folder' }).click();
    check((await add.locator('input').first().inputValue()) === appData, 'the picked folder fills the host folder');
    await add.getByLabel('Path in the container').fill('/media');
    await page.locator('.dialog').getByRole('button', { name: 'Add', exact: true }).click();
    await worker.locator('.mount-row[data-dest="/media"]').waitFor();
    if (mountAsked.length) {
      const m = mountAsked[0];
      check(m.op === 'add' && m.kind === 'bind' && m.service === 'worker' && m.source === appData && m.dest === '/media', `the mount edit: ${JSON.stringify(m)}`);
    }
    await page.locator('#save-button').click();
    await waitFor('the save to end (no edits left to save)', async () => (await page.locator('#save-button').count()) === 0);
    if (realSave) {
      await waitFor('the bind in compose.yaml', () => readFileSync(join(stacksDir, 'bistro', 'compose.yaml'), 'utf8').includes(':/media'));
    }
    await page.locator('.banner.apply').getByRole('button', { name: 'Not now' }).click().catch(() => {});

    // The update panel: two ticked services, one to move to a new tag.
    const seen = [];
    await page.route('**/api/stacks/bistro/update-check', (r) =>
      r.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          state: 'upgrade',
          perService: true,
          pinServices: true,
          services: [
            { service: 'web', state: 'upgrade', current: '1.0', newTag: '1.1' },
            { service: 'worker', state: 'available', current: '1.0' },
          ],
        }),
      }),
    );
    await page.route('**/api/stacks/bistro/set-tag', async (r) => {
      seen.push(r.request().postDataJSON());
      await r.fulfill({ contentType: 'application/json', body: '{"updating":false}' });
    });
    await page.evaluate(() => (location.hash = '#/stacks/bistro'));
    await page.locator('.service[data-service="web"] .mount-row').waitFor();
    check((await page.locator('.service[data-service="web"] .mount-row').innerText()).includes('/data'), 'the mount is listed');
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`services-${t}.png`);
    }
    await page.getByRole('button', { name: 'Check for updates' }).click();
    const panel = page.locator('.update-panel');
    await panel.locator('.upd-row[data-service="worker"]').waitFor();
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`update-panel-${t}.png`);
    }
    await panel.getByRole('button', { name: 'Update 2 ticked' }).click();
    await waitFor('the set-tag request', async () => seen.length === 1);
    check(
      JSON.stringify(seen[0]) === JSON.stringify({ tag: '1.1', service: 'web', pin: false, update: true, update_services: ['web', 'worker'] }),
      `one set-tag moves web and updates both: ${JSON.stringify(seen)}`,
    );

    // Change Version: the channels of the image's repository, the platforms
    // warning, and the pin.
    let askedRepo = '';
    await page.route((u) => u.pathname === '/api/registry/versions', (r) => {
      askedRepo = new URL(r.request().url()).searchParams.get('image');
      return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ 1: [{ tag: '1.0' }, { tag: '1.1' }], 2: [{ tag: '2.0' }] }) });
    });
    await page.route((u) => u.pathname === '/api/registry/platforms', (r) => {
      const tag = new URL(r.request().url()).searchParams.get('tag');
      const body = tag === '1.1' ? { runsHere: false, host: 'linux/amd64', platforms: ['linux/arm64'] } : { runsHere: true };
      return r.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
    });
    await panel.locator('.upd-row[data-service="worker"]').getByRole('button', { name: 'Change Version' }).click();
    const ver = page.locator('.version-dialog');
    await ver.locator('select').nth(1).selectOption('1.1');
    await ver.locator('.warning-text').waitFor();
    check((await ver.locator('.warning-text').innerText()) === ':1.1 has no build for this host (linux/amd64) — it is built for linux/arm64.', 'the platforms warning');
    check(askedRepo === 'localhost/busybox', `the repository asked: ${askedRepo}`);
    await ver.getByLabel(/Pin:/).check();
    await ver.getByRole('button', { name: 'Change & Redeploy' }).click();
    await waitFor('the version set-tag', async () => seen.length === 2);
    check(
      JSON.stringify(seen[1]) === JSON.stringify({ tag: '1.1', pin: true, service: 'worker', update: true, update_services: ['worker'] }),
      `Change & Redeploy posts the tag with the pin: ${JSON.stringify(seen[1])}`,
    );
    await waitFor('the dialog to close', async () => (await ver.count()) === 0);

    // Policy clamps, and the failure toast while the route is not there.
    const posted = [];
    await page.route('**/api/stacks/bistro/restart-policy', async (r) => {
      posted.push(r.request().postDataJSON());
      await r.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
    });
    await page.locator('.policies summary').click();
    await page.locator('.policy select').first().selectOption('on-failure');
    await waitFor('the restart policy post', async () => posted.length === 1);
    check(posted[0].policy === 'on-failure' && posted[0].retries === 5, `the default retries: ${JSON.stringify(posted[0])}`);
    await page.unroute('**/api/stacks/bistro/restart-policy');
    await page.locator('.policy select').first().selectOption('always');
    await toastWith('Restart policy not saved').waitFor();

    // A new stack from the "+" menu starts as the template.
    await page.getByRole('button', { name: 'Add a stack' }).click();
    await page.getByRole('menuitem', { name: /New stack/ }).click();
    await page.getByRole('button', { name: 'Create' }).waitFor();
    const fresh = await page.evaluate(() => decodeURIComponent(location.hash));
    check(/^#\/stacks\/stack-\d{1,4}$/.test(fresh), `the new stack's fragment: ${fresh}`);
    check((await page.getByRole('button', { name: 'Create' }).count()) === 1, 'a new stack offers Create');
    await page.evaluate((h) => (location.hash = h + '/compose'), fresh);
    await waitFor('the template', async () => (await editor.innerText()).includes('alpine:3.24'));
    if (realSave) {
      // Created with a local image (this host reaches no registry), then started.
      const name = fresh.slice('#/stacks/'.length);
      await editor.click();
      await page.keyboard.press('Control+A');
      await page.keyboard.insertText(`services:\n  app:\n    image: ${IMAGE}\n    command: ["sleep", "3600"]\n    init: true\n`);
      await page.getByRole('button', { name: 'Create' }).click();
      await page.locator(`.sidebar [data-stack="${name}"]`).waitFor();
      check(readFileSync(join(stacksDir, name, 'compose.yaml'), 'utf8').includes(IMAGE), 'the new stack was written');
      await page.getByRole('button', { name: 'Start', exact: true }).click();
      await waitFor('the new stack to run', async () => JSON.parse((await api('GET', `/api/stacks/${name}`)).text).status?.state === 'running', 120000, 500);
    }

    // Delete with the preview: the app data and its size, then delete it too.
    page.once('dialog', (d) => void d.accept());
    await page.evaluate(() => (location.hash = '#/stacks/bistro'));
    await page.getByRole('button', { name: 'Delete…' }).click();
    const dialog = page.locator('.delete-dialog');
    await waitFor('the preview', async () => (await dialog.innerText()).includes('deleted with it'), 30000);
    const text = await dialog.innerText();
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`delete-dialog-${t}.png`);
    }
    check(text.includes(appData) && /3\.0 MB/.test(text), `the preview lists the app data and its size: ${text}`);
    await dialog.getByLabel(/Also delete its app data/).check();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await toastWith('Deleted bistro').waitFor({ timeout: 120000 });
    await waitFor('the app data to go', async () => !existsSync(appData));
    await waitFor('the list without bistro', async () => (await page.locator('.sidebar [data-stack="bistro"]').count()) === 0);

    // Editor readiness on a 3,000-line compose: from the detail's arrival to
    // the editor made with its labels, as the page's own timings give it.
    await page.evaluate(() => (location.hash = '#/stacks/big/compose'));
    await waitFor('the big file', async () => (await page.locator('.code-editor .var-label').count()) > 0);
    const readyMs = await page.evaluate(() => {
      const detail = performance.getEntriesByType('resource').filter((r) => new URL(r.name).pathname === '/api/stacks/big').pop();
      const ready = performance.getEntriesByName('quorl-editor-ready').pop();
      return detail && ready ? ready.startTime - detail.responseEnd : -1;
    });
    console.log(`editor ready ${readyMs.toFixed(1)} ms after the 3,000-line detail arrived`);

    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopPodman(env, podmanState);
    rmSync(work, { recursive: true, force: true });
  }
});
