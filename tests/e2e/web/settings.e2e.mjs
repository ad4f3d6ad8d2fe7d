// Settings and the first-run wizard against the real daemon on real podman:
// the wizard opens on a fresh data root and, finished, not again; its fixes
// run one after another from a streamed fixture (the host doctor is not in
// the daemon yet) and a stream with neither verdict is reported as cut off;
// an app-data location and a folder set survive a reload; the catalog
// refresh goes to "1h"; Extensions shows podman enabled and appjail
// unavailable with its reason; a password change signs out a second browser.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  args, authRoutesAnswer, check, createAccount, launchBrowser, privatePodman, run, signedInContext,
  Skip, startDaemon, stopPodman, waitFor, watchPage,
} from './harness.mjs';

const opts = args();
const PASSWORD = 'plume garden tortoise 42';
const NEW_PASSWORD = 'lantern orchard pebble 77';

// A doctor report with two failing checks the daemon can fix, one only the
// user can, and one that passes.
const REPORT = {
  os: 'freebsd',
  mode: 'host',
  canInstall: true,
  checks: [
    { id: 'root', name: 'quorl data root', status: 'ok' },
    { id: 'socket', name: 'podman API socket', engine: 'podman', status: 'fail', detail: 'not running', action: 'Enable the podman API service', installable: true },
    { id: 'compose', name: 'podman-compose', engine: 'podman', status: 'fail', detail: 'not found', commands: ['pkg install -y sysutils/podman-compose'], installable: true },
    { id: 'pf', name: 'pf firewall', engine: 'podman', group: 'firewall', status: 'warn', detail: 'no rules', commands: ['sysrc pf_enable=YES', 'service pf start'] },
  ],
};

run('web settings', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-settings-'));
  let env;
  let daemon;
  let browser;
  try {
    env = privatePodman(join(work, 'podman'), '10.213.52.0/24');
    daemon = await startDaemon(opts.daemon, { env, firstRun: true });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot, 'admin', PASSWORD);
    const state0 = await fetch(daemon.base + '/api/setup/state', { headers: { Cookie: `quorl_session=${token}` } });
    if (!state0.ok) throw new Skip('the daemon does not answer /api/setup/state yet');

    browser = await launchBrowser(opts.web);
    const url = new URL(daemon.base);
    const newPage = async (session) => (await signedInContext(browser, daemon.base, session, { viewport: { width: 1280, height: 860 } })).newPage();
    const page = await newPage(token);
    const problems = watchPage(page);
    const api = async (path) => (await page.request.get(daemon.base + path)).json();
    // One screenshot per theme.
    const shots = async (name) => {
      for (const theme of ['dark', 'light']) {
        const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
        if (now !== theme) {
          await page.evaluate((t) => localStorage.setItem('quorl-theme', t), theme);
          await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        }
        await page.screenshot({ path: join(opts.out, `${name}-${theme}.png`) });
      }
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    };

    // ---- the first-run wizard opens on a fresh data root
    await page.goto(daemon.base + '/');
    const wizard = page.locator('.setup');
    await wizard.waitFor();
    await page.locator('.setup .unavailable').waitFor(); // the host check answers 501 today
    check((await page.locator('.setup .unavailable').innerText()).includes('Host check unavailable'), 'the host check shows its unavailable state');
    await shots('setup-welcome');
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Homelab folder presets').waitFor();
    await shots('setup-storage');
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await page.locator('.setup-catalog').waitFor();
    await shots('setup-catalog');
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await page.locator('.setup-running .unavailable, .setup-running .muted').first().waitFor();
    await shots('setup-running');
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Open the App Store' }).waitFor();
    await shots('setup-tour');
    await wizard.getByRole('button', { name: 'Finish' }).click();
    await waitFor('the wizard to close', async () => (await wizard.count()) === 0);
    check((await api('/api/setup/state')).done === true, 'finishing stores that setup is done');
    await page.reload();
    await page.locator('.sidebar').waitFor();
    await page.waitForLoadState('networkidle');
    check((await wizard.count()) === 0, 'the wizard does not open again once finished');

    // ---- fixes from a streamed fixture: two to [done], then a cut-off stream
    let stream = () => '$ working\n[done]\n';
    const fixed = [];
    await page.route('**/api/setup?*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(REPORT) }));
    await page.route('**/api/setup/install?stream=1', (r) => {
      fixed.push(JSON.parse(r.request().postData()).id);
      return r.fulfill({ status: 200, contentType: 'text/plain', body: stream() });
    });
    await page.goto(daemon.base + '/#/setup');
    await wizard.waitFor();
    await page.locator('.setup-check[data-check="socket"]').waitFor();
    const order = await page.locator('.setup-check').evaluateAll((els) => els.map((e) => e.dataset.check));
    check(order.join(',') === 'compose,socket,pf,root', `the checks in the wizard's order: ${order}`);
    check((await page.locator('.your-turn').innerText()).includes('service pf start'), 'the user\'s own commands are listed');
    await page.getByRole('button', { name: /Set up what is missing/ }).click();
    await waitFor('both fixes to finish', async () => (await page.locator('.setup-runs li.fix-done').count()) === 2);
    check(fixed.join(',') === 'compose,socket', `the fixes ran one after another in order: ${fixed}`);
    await shots('setup-fixed');
    stream = () => '$ pkg install -y sysutils/podman-compose\nFetching\n';
    await page.getByRole('button', { name: /Set up what is missing/ }).click();
    await waitFor('the cut-off fixes to end', async () => (await page.locator('.setup-runs li.fix-failed').count()) === 2);
    const cut = await page.locator('.setup-runs li.fix-failed').first().innerText();
    check(cut.includes('the connection ended before the install finished'), `a stream with neither verdict: ${cut}`);
    await page.unroute('**/api/setup?*');
    await page.unroute('**/api/setup/install?stream=1');
    await wizard.getByRole('button', { name: 'Skip setup' }).click();
    await waitFor('the wizard to close', async () => (await wizard.count()) === 0);

    // ---- storage: a location and a folder set are kept
    const apps = join(work, 'apps');
    const movies = join(work, 'media', 'movies');
    mkdirSync(apps, { recursive: true });
    await page.goto(daemon.base + '/#/settings/storage');
    await page.locator('.locations input').first().waitFor();
    await page.getByRole('button', { name: 'Add a location' }).click();
    await page.locator('.locations input').last().fill(apps);
    await page.getByRole('button', { name: 'Save locations' }).click();
    await page.getByText('App data locations saved').waitFor();
    await page.getByRole('button', { name: 'Add a folder set' }).click();
    await page.getByLabel('Name of the folder set').last().fill('Movies');
    await page.locator('.folder-set').last().locator('.edit-list input').first().fill(movies);
    await page.getByRole('button', { name: 'Save folder sets' }).click();
    await page.getByText('Folder sets saved').waitFor();
    await page.reload();
    await page.locator('.folder-set').first().waitFor();
    const locations = await page.locator('.locations input').evaluateAll((els) => els.map((e) => e.value));
    check(locations.includes(apps), `the location is kept: ${locations}`);
    const setName = await page.getByLabel('Name of the folder set').first().inputValue();
    const setFolder = await page.locator('.folder-set').first().locator('.edit-list input').first().inputValue();
    check(setName === 'Movies' && setFolder === movies, `the folder set is kept: ${setName} ${setFolder}`);
    check((await page.locator('.folder-set .set-icon').first().getAttribute('data-icon')) === 'movies', 'the movies set has its icon');
    await shots('settings-storage');

    // Setup again: a new app-data location goes first and the others stay.
    const apps2 = join(work, 'apps2');
    await page.goto(daemon.base + '/#/setup');
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByLabel('Movies', { exact: true }).waitFor();
    check((await wizard.getByLabel('Movies', { exact: true }).inputValue()) === movies, 'the storage step shows the Movies set\'s folder');
    await wizard.getByLabel('App data location').fill(apps2);
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await page.locator('.setup-catalog').waitFor();
    const kept = (await api('/api/settings/storage')).locations;
    check(kept[0] === apps2 && kept.includes(apps), `the new location first, the others kept: ${kept}`);
    await wizard.getByRole('button', { name: 'Skip setup' }).click();
    await waitFor('the wizard to close', async () => (await wizard.count()) === 0);

    // ---- advanced: the catalog refresh interval
    await page.goto(daemon.base + '/#/settings/advanced');
    await page.locator('#catalog-refresh').selectOption('1h');
    await page.getByText('Catalog refresh saved').waitFor();
    check((await api('/api/settings/catalog-refresh')).interval === '1h', 'the daemon keeps the refresh at 1h');
    await page.reload();
    await page.locator('#catalog-refresh').waitFor();
    check((await page.locator('#catalog-refresh').inputValue()) === '1h', 'the screen reads 1h back');
    await page.locator('#restart-policy').waitFor();
    check((await page.locator('#restart-policy').inputValue()) === 'unless-stopped', 'the default restart policy reads unless-stopped');
    await shots('settings-advanced');

    // ---- extensions: podman on, appjail unavailable with its reason
    await page.goto(daemon.base + '/#/settings/extensions');
    const podman = page.locator('.engine-row[data-engine="podman"]');
    const appjail = page.locator('.engine-row[data-engine="appjail"]');
    await podman.waitFor();
    check((await podman.innerText()).includes('enabled'), `podman is enabled: ${await podman.innerText()}`);
    const reason = (await appjail.locator('.engine-reason').innerText()).trim();
    check((await appjail.innerText()).includes('unavailable') && reason.length > 0, `appjail unavailable with its reason: ${reason}`);
    await shots('settings-extensions');

    // A catalog whose first fetch fails is added, and the user is told why it is empty.
    await page.goto(daemon.base + '/#/settings/catalogs');
    await page.locator('.settings-catalogs[data-loaded]').waitFor();
    await page.getByLabel('Name', { exact: true }).fill('extra');
    await page.getByLabel('Address').fill('http://127.0.0.1:9/extra');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByText(/Its first fetch failed: /).waitFor();
    await page.locator('.catalog-row[data-catalog="extra"]').waitFor();
    await shots('settings-catalogs');
    await page.goto(daemon.base + '/#/settings/names');
    await page.locator('.settings-section .unavailable').waitFor(); // the names routes answer 501 today
    await shots('settings-names-unavailable');

    // ---- names, from fixtures: an app without a name is named by its label
    let named = null;
    await page.route('**/api/names', (r) => {
      if (r.request().method() === 'POST') {
        named = JSON.parse(r.request().postData());
        return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ results: [{ stack: 'my_web.app' }] }) });
      }
      return r.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ provider: 'names', ready: true, domain: 'home.example', names: { cloud: { name: 'cloud', url: 'https://cloud.home.example' } }, self: { id: 'x', name: 'vm' } }),
      });
    });
    await page.route('**/api/stacks', (r) =>
      r.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify([
          { name: 'cloud', status: { state: 'running', containers: [{ name: 'cloud_1', ports: [{ hostPort: 8443, containerPort: 443 }] }] } },
          { name: 'my_web.app', displayName: 'My Web.App', status: { state: 'running', containers: [{ name: 'web_1', ports: [{ hostPort: 8080, containerPort: 80 }] }] } },
          { name: 'worker', status: { state: 'running', containers: [{ name: 'worker_1' }] } },
        ]),
      }),
    );
    await page.reload();
    const unnamed = page.locator('.name-list li', { hasText: 'My Web.App' });
    await unnamed.waitFor();
    check((await page.locator('.name-list li', { hasText: 'worker' }).count()) === 0, 'an app that publishes no port is not offered a name');
    await shots('settings-names');
    await unnamed.getByRole('button', { name: 'Name it' }).click();
    await waitFor('the name request', async () => named);
    const want = { stack: 'my_web.app', label: 'my-web-app', address: url.hostname, port: 8080 };
    check(JSON.stringify(named.names) === JSON.stringify([want]), `the name request: ${JSON.stringify(named)}`);
    await unnamed.getByRole('button', { name: 'Not this one' }).click();
    await waitFor('the declined app to leave the list', async () => (await unnamed.count()) === 0);
    const skipped = await page.evaluate(() => localStorage.getItem('quorl.names.skipped'));
    check(skipped === '["my_web.app"]', `the declined name is remembered: ${skipped}`);
    await page.unroute('**/api/names');
    await page.unroute('**/api/stacks');

    // ---- account: a password change signs the other browser out
    // The second browser signs in through the form, so its session carries
    // the browser's own user agent.
    const other = await (await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US' })).newPage();
    await other.goto(daemon.base + '/#/stacks');
    await other.locator('input[name=user]').fill('admin');
    await other.locator('input[name=password]').fill(PASSWORD);
    await other.getByRole('button', { name: 'Sign in' }).click();
    await other.locator('.sidebar').waitFor();
    await page.goto(daemon.base + '/#/settings/account');
    await waitFor('both browsers listed', async () => (await page.locator('.session').count()) === 2);
    const others = await page.locator('.session:not([data-current])').innerText();
    check(others.includes('Chrome on Linux'), `the other browser by its user agent: ${others}`);
    await shots('settings-account');
    await page.locator('.password-form input[name=current]').fill(PASSWORD);
    await page.locator('.password-form input[name=password]').fill(NEW_PASSWORD);
    await page.locator('.password-form input[name=again]').fill(NEW_PASSWORD);
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByText('Password changed. Other browsers are signed out.').waitFor();
    await waitFor('one browser left', async () => (await page.locator('.session').count()) === 1);
    await other.reload();
    await other.getByText('Sign in to quorl').waitFor();
    check((await page.locator('.signin').count()) === 0, 'this browser stays signed in');

    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopPodman(env, join(work, 'podman'));
    rmSync(work, { recursive: true, force: true });
  }
});
