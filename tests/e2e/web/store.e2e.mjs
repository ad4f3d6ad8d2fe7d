// The App Store and the install wizard against the daemon on real podman,
// with a catalog served on loopback: a new user searches the app, keeps the
// wizard's defaults but picks a new folder through the folder browser and
// installs; the output follows to the end, the dashboard shows the stack
// running with its icon, the store marks the app installed and a second
// wizard proposes the next name. Then, with the plan route failing, the
// wizard builds its form from the manifest: a port another stack publishes
// is refused (the wizard keeps every field) and a free one installs. A 409
// carrying the stack id header (intercepted) shows the stack in error with
// the answer's first line and the long toast. Screenshots go to --out.
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  args, authRoutesAnswer, check, createAccount, freePort, launchBrowser, privatePodman, run,
  signedInContext, Skip, startDaemon, stopPodman, waitFor, watchPage,
} from './harness.mjs';

const opts = args();
const IMAGE = 'localhost/busybox:web-e2e';
// The smallest PNG: one transparent pixel.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

function manifest(webPort) {
  return `services:
  web:
    image: ${IMAGE}
    command: ["httpd", "-f", "-p", "8080", "-h", "/www"]
    ports:
      - "127.0.0.1:\${WEB_PORT}:8080"
    volumes:
      - \${SITE}:/www
x-quorl:
  info:
    web_port: \${WEB_PORT}
  variables:
    - {name: WEB_PORT, type: port, default: ${webPort}, label: Web port}
    - {name: SITE, type: path, label: Site folder}
    - {name: ADMIN_PASSWORD, type: secret}
`;
}

// serveCatalog answers the catalog, the manifests and the icon on loopback.
async function serveCatalog(webPort) {
  const apps = [
    { id: 'web-demo', name: 'Web Demo', category: 'Web', description: 'A tiny web server for the test.', icon: 'icons/web-demo.png', image: 'localhost/busybox' },
    { id: 'notes', name: 'Notes', category: 'Productivity', description: 'Write things down.', image: 'localhost/busybox' },
    { id: 'arm-only', name: 'Arm Only', category: 'Tools', description: 'Built for another machine.', image: 'localhost/busybox', architectures: ['riscv64'] },
  ];
  const files = {
    '/catalog.json': JSON.stringify({ apps }),
    '/manifests/web-demo.yaml': manifest(webPort),
    '/manifests/notes.yaml': manifest(webPort),
    '/manifests/arm-only.yaml': manifest(webPort),
    '/icons/web-demo.png': PNG,
  };
  const server = createServer((req, res) => {
    const body = files[new URL(req.url, 'http://x').pathname];
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200).end(body);
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

run('web store', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-store-'));
  let env;
  let daemon;
  let browser;
  let catalog;
  let page;
  try {
    env = privatePodman(join(work, 'podman'), '10.213.49.0/24', work, IMAGE);
    const webPort = await freePort();
    catalog = await serveCatalog(webPort);
    const apps = join(work, 'apps');
    daemon = await startDaemon(opts.daemon, { env: { ...env, QUORL_CATALOG_URL: catalog.url, QUORL_STORAGE_BASE: apps } });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);
    const cookie = { Cookie: `quorl_session=${token}` };
    await waitFor('the catalog to be fetched', async () => {
      const r = await fetch(daemon.base + '/catalog/catalog.json', { headers: cookie });
      return r.ok && (await r.json()).apps?.length === 3;
    }, 30000, 200);

    browser = await launchBrowser(opts.web);
    const context = await signedInContext(browser, daemon.base, token, { viewport: { width: 1280, height: 860 } });
    page = await context.newPage();
    const problems = watchPage(page);
    const shot = (name) => page.screenshot({ path: join(opts.out, name) });
    const setTheme = async (t) => {
      const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      // The toggle sits under an open dialog's backdrop: click it directly.
      if (now !== t) await page.evaluate(() => document.getElementById('theme-toggle').click());
    };
    const wizard = page.locator('.dialog:has(.wizard)');
    const appCard = (id) => page.locator(`.app-card[data-app="${id}"]`);
    const opDone = (name) =>
      waitFor(`the operation of ${name} to end`, async () => {
        if (!(await page.locator('.stack-page').count())) return false;
        return !(await page.locator('.op-line .spinner').count());
      }, 180000, 250);

    // The store: the app not built for this host is hidden and counted.
    await page.goto(daemon.base + '/#/store');
    await appCard('web-demo').waitFor();
    check((await page.locator('.store-hidden').innerText()).includes('1 app hidden'), 'the hidden-architecture note');
    check((await page.locator('.store-count').innerText()) === '2 of 3 apps', 'the counter');
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`store-${t}.png`);
    }
    // Refresh fetches the catalogs again.
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.toast-success', { hasText: 'Catalog refreshed' }).waitFor();
    // The list view, kept across visits, and the detail sheet.
    await page.getByRole('button', { name: 'List', exact: true }).click();
    await page.locator('.store-list').waitFor();
    await shot('store-list-light.png');
    await appCard('web-demo').locator('h2').click();
    const sheet = page.locator('.dialog[aria-label="Web Demo"]');
    await sheet.getByRole('button', { name: 'Install…' }).waitFor();
    await shot('detail-light.png');
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await page.reload();
    await page.locator('.store-list').waitFor();
    await page.getByRole('button', { name: 'Cards', exact: true }).click();
    await page.locator('#store-search').fill('web_demo');
    await waitFor('the search to keep one app', async () => (await page.locator('.app-card').count()) === 1);

    // The wizard with its defaults; a new folder through the folder browser.
    await appCard('web-demo').getByRole('button', { name: 'Install' }).click();
    await wizard.locator('input[name="stack-name"]').waitFor();
    check((await wizard.locator('input[name="stack-name"]').inputValue()) === 'web-demo', 'the derived stack name');
    for (const t of ['dark', 'light']) {
      await setTheme(t);
      await shot(`wizard-${t}.png`);
    }
    const site = join(apps, 'picked', 'www');
    await wizard.locator('[data-var="SITE"]').getByRole('button', { name: 'Browse…' }).click();
    const browser1 = page.locator('.dialog[aria-label="Choose a folder"]');
    // Esc closes the folder browser only; the wizard stays.
    await browser1.getByLabel('Folder').waitFor();
    await page.keyboard.press('Escape');
    await waitFor('the folder browser to close', async () => !(await browser1.count()));
    check(await wizard.count(), 'Esc in the folder browser keeps the wizard open');
    await wizard.locator('[data-var="SITE"]').getByRole('button', { name: 'Browse…' }).click();
    await browser1.locator('.folder-list').waitFor();
    await browser1.getByLabel('Folder').fill(site);
    await browser1.getByRole('button', { name: 'Go' }).click();
    await browser1.locator('.folder-missing', { hasText: 'picked/www does not exist' }).waitFor();
    await shot('folder-browser.png');
    await browser1.locator('.folder-missing button').click();
    await waitFor('the folder to be made', () => existsSync(site) && statSync(site).isDirectory());
    await browser1.getByRole('button', { name: 'Use this folder' }).click();
    check((await wizard.locator('[data-var="SITE"] input.wizard-path').inputValue()) === site, 'the picked folder fills the field');
    await wizard.getByRole('button', { name: 'Install', exact: true }).click();

    // The output follows to the end on the new stack's page.
    await page.waitForURL(/#\/stacks\/web-demo$/, { timeout: 30000 });
    await opDone('web-demo');
    const output = await page.locator('.drawer .logview-text').innerText();
    check(output.startsWith('Installing web-demo...'), `the output begins with the install line:\n${output}`);
    check(output.includes('[quorl] checking '), `the output follows to the end:\n${output}`);
    check(!(await page.locator('.op-error').count()), `the install did not fail:\n${output}`);
    await shot('installed.png');

    // The dashboard shows it running with its icon.
    await page.evaluate(() => (location.hash = '#/stacks'));
    const card = page.locator('.dashboard [data-stack="web-demo"]');
    await waitFor('web-demo running', async () => (await card.locator('.chip').innerText()) === 'Running', 60000, 250);
    check(await card.locator('img.stack-icon').count(), 'the stack shows its icon');

    // The store marks it installed; a second wizard proposes the next name.
    await page.evaluate(() => (location.hash = '#/store'));
    await appCard('web-demo').locator('.installed-mark').waitFor();
    await appCard('web-demo').getByRole('button', { name: 'Install' }).click();
    await wizard.locator('input[name="stack-name"]').waitFor();
    check((await wizard.locator('input[name="stack-name"]').inputValue()) === 'web-demo-2', 'the second copy is named web-demo-2');
    await wizard.getByRole('button', { name: 'Cancel' }).click();

    // The plan route failing: the form comes from the manifest.
    await page.route('**/api/apps/*/plan*', (r) => r.fulfill({ status: 500, contentType: 'text/plain', body: 'plan broke\n' }));
    await appCard('web-demo').getByRole('button', { name: 'Install' }).click();
    await wizard.locator('.hint', { hasText: 'no install plan' }).waitFor();
    const nameField = wizard.locator('input[name="stack-name"]');
    const portField = wizard.locator('[data-var="WEB_PORT"] input');
    check((await nameField.inputValue()) === 'web-demo-2', 'the fallback derives the name too');
    // Without a plan the wizard asks which ports are free itself (once the daemon answers that).
    const free = await fetch(`${daemon.base}/api/ports/free?ports=${webPort}`, { headers: cookie });
    if (free.ok) {
      await wizard.locator('[data-var="WEB_PORT"] .port-note').waitFor();
      const note = await wizard.locator('[data-var="WEB_PORT"] .port-note').innerText();
      const moved = await portField.inputValue();
      const want = new RegExp(`^${webPort} is in use by .*web-demo.*, so ${moved}\\.$`);
      check(want.test(note) && moved !== String(webPort), `the port moves with its note: ${note}`);
    }
    // A port the first stack publishes: refused without the header, every field kept.
    const siteField = wizard.locator('[data-var="SITE"] input.wizard-path');
    const folder = await siteField.inputValue();
    await nameField.fill('second copy');
    await portField.fill(String(webPort));
    await wizard.getByRole('button', { name: 'Install', exact: true }).click();
    await wizard.locator('.wizard-refusal').waitFor({ timeout: 30000 });
    const refusal = await wizard.locator('.wizard-refusal').innerText();
    check(/not installed/i.test(refusal), `the refusal shows the answer: ${refusal}`);
    check((await nameField.inputValue()) === 'second copy', 'the name is kept');
    check((await portField.inputValue()) === String(webPort), 'the port is kept');
    check((await siteField.inputValue()) === folder, 'the folder is kept');
    // A free port installs.
    await portField.fill(String(await freePort()));
    await wizard.getByRole('button', { name: 'Install', exact: true }).click();
    await page.waitForURL(/#\/stacks\/second/, { timeout: 30000 });
    await waitFor('the second install to run', async () =>
      (await page.locator('.op-error').count()) || (await page.locator('.drawer .logview-text').innerText()).includes('[quorl] checking '), 120000, 250);
    check(!(await page.locator('.op-error').count()), `the second install did not fail:\n${await page.locator('.drawer .logview-text').innerText()}`);
    await page.unroute('**/api/apps/*/plan*');

    // A 409 with the stack id header: the stack in error with the first line, and the 10 s toast.
    await page.route('**/api/apps/install', (r) =>
      r.fulfill({ status: 409, headers: { 'X-Quorl-Stack-Id': 'web-demo-9', 'Content-Type': 'text/plain' }, body: 'web-demo-9 is busy: another operation runs\nsecond line\n' }),
    );
    await page.evaluate(() => (location.hash = '#/store'));
    await appCard('web-demo').getByRole('button', { name: 'Install' }).click();
    await wizard.locator('input[name="stack-name"]').waitFor();
    await wizard.getByRole('button', { name: 'Install', exact: true }).click();
    await page.waitForURL(/#\/stacks\/web-demo-9$/, { timeout: 30000 });
    await page.locator('.op-error').waitFor();
    const message = await page.locator('.op-line').innerText();
    check(message.includes('web-demo-9 is busy: another operation runs') && !message.includes('second line'), `the first line: ${message}`);
    await page.locator('.toast-error', { hasText: 'Install failed: web-demo-9 is busy' }).waitFor();
    await page.waitForTimeout(7500);
    check(await page.locator('.toast-error', { hasText: 'Install failed' }).count(), 'the install toast stays longer than an ordinary error');
    check(await page.locator('.op-error').count(), 'the stack is still shown in error');
    await shot('install-refused-with-id.png');

    check(problems.length === 0, `no page errors or policy violations:\n${problems.join('\n')}`);
    const log = daemon.log();
    check(!/panic|terminate called/i.test(log), 'the daemon log is clean');
  } catch (e) {
    await page?.screenshot({ path: join(opts.out, 'failure.png') }).catch(() => {});
    throw e;
  } finally {
    await browser?.close();
    await daemon?.stop();
    await catalog?.close();
    stopPodman(env, join(work, 'podman'));
    rmSync(work, { recursive: true, force: true });
  }
});
