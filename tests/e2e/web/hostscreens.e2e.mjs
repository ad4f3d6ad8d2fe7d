// The host screens in Chromium against the daemon on a private podman:
// a local volume created, listed and deleted, a volume a container holds
// refused and then removed with Force Remove, the anonymous volumes folded
// away; the networks and host-report routes the daemon does not answer yet
// shown as unavailable, and then, with small fixtures in their place, the
// networks screen's create dialog and the host conditions in their order with
// "Remind me tomorrow" (the page's clock set by the test). Screenshots of
// each screen in both themes.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  args, authRoutesAnswer, check, createAccount, launchBrowser, privatePodman, run, signedInContext,
  Skip, startDaemon, stopPodman, waitFor, watchPage, writeStack,
} from './harness.mjs';

const opts = args();
const IMAGE = 'localhost/busybox:web-e2e-host';
const DAY = 86_400_000;

const CONDITIONS = {
  checkedAt: '2026-12-12T18:00:00Z',
  conditions: [
    { id: 'storage-low', severity: 'warning', scope: 'host', title: 'Free disk space on the storage root is low', detail: '4.1 GB free' },
    { id: 'socket', severity: 'critical', scope: 'engine', engine: 'podman', title: "Podman's API socket is not answering", installable: true },
    { id: 'dnsname', severity: 'warning', scope: 'engine', title: 'Container name resolution (dnsname) is not installed', installable: true },
    { id: 'pf', severity: 'critical', scope: 'network', title: "Podman's pf firewall anchors are not active", commands: ['service pf start'] },
  ],
};

const NETWORKS = [
  { name: 'lan', driver: 'epair', subnet: '192.168.1.0/24', gateway: '192.168.1.1', usedBy: ['photos'], engines: ['podman'], addressSource: 'dhcp', bridge: 'lanbridge' },
  { name: 'media', driver: 'bridge', subnet: '10.100.0.0/24', gateway: '10.100.0.1', engines: ['podman'], addressSource: 'pool', subnet6: 'fd00:10::/64' },
  { name: 'photos_private', driver: 'bridge', subnet: '10.101.0.0/24', private: true, ownedBy: 'photos', engines: ['podman'], addressSource: 'pool' },
];
const KINDS = {
  kinds: [
    {
      id: 'lan', engine: 'podman', label: 'epair', parentLabel: 'Bridge', engines: ['podman'], shared: true, needsGateway: true,
      supportsDhcp: true, supportsMtu: true, supportsRange: true,
      parentInterfaces: [{ name: 'em0', detail: 'uplink', uplink: true }],
    },
    { id: 'nat', engine: 'podman', label: 'bridge', engines: ['podman'], supportsMtu: true, addressNote: 'Addresses come from this host.' },
  ],
  note: '',
  canRemove: true,
};
const PARENTS = [{ name: 'lanbridge', inUse: true, subnet: '192.168.1.0/24', gateway: '192.168.1.1' }, { name: 'vlan20bridge' }];

run('web host screens', async () => {
  const work = mkdtempSync(join(tmpdir(), 'quorl-web-host-'));
  let env;
  let daemon;
  let browser;
  try {
    env = privatePodman(join(work, 'podman'), '10.213.44.0/24', work, IMAGE);
    const podman = (...a) => execFileSync('podman', a, { env, encoding: 'utf8', timeout: 60000 }).trim();
    daemon = await startDaemon(opts.daemon, { env });
    if (!(await authRoutesAnswer(daemon.base))) throw new Skip('the daemon does not answer /api/auth/state yet');
    const token = await createAccount(daemon.base, daemon.dataRoot);
    // A stack whose compose mounts the volume "held": the list names it.
    writeStack(daemon.stacksDir, 'keeper', `services:\n  app:\n    image: ${IMAGE}\n    volumes:\n      - held:/data\nvolumes:\n  held: {}\n`);
    podman('volume', 'create', 'held');
    podman('create', '--name', 'holder', '-v', 'held:/data', IMAGE, 'echo'); // podman refuses while any container has it
    podman('create', '--name', 'anonholder', '-v', '/scratch', IMAGE, 'echo'); // keeps one anonymous volume

    browser = await launchBrowser(opts.web);
    const context = await signedInContext(browser, daemon.base, token, { timezoneId: 'Europe/Paris' });
    // Every page's policy violations and page errors, gathered when it closes.
    const problems = [];
    const newPage = async () => {
      const p = await context.newPage();
      const own = watchPage(p);
      p.on('close', () => problems.push(...own));
      return p;
    };
    const themes = async (page, name) => {
      for (const theme of ['dark', 'light']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        await page.screenshot({ path: join(opts.out, `${name}-${theme}.png`) });
      }
    };
    const toastText = (page) => page.locator('.toast').last().innerText();

    // ---- volumes, on the real daemon
    let page = await newPage();
    await page.goto(daemon.base + '/#/volumes');
    const row = (name) => page.locator(`[data-volume="${name}"]`);
    await row('held').waitFor();
    check((await row('held').innerText()).includes('In use by keeper — detach it from those stacks first'), `the in-use note:\n${await row('held').innerText()}`);
    const fold = page.getByRole('button', { name: 'Show 1 anonymous volume (container-managed)' });
    await fold.waitFor();
    check((await page.locator('[data-volume]').count()) === 1, 'the anonymous volume is folded away');

    await page.getByRole('button', { name: 'New volume' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('select[name=kind]').selectOption('nfs');
    await dialog.locator('input[name=name]').fill('archive');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.getByText('NFS needs a server and export path').waitFor();
    await dialog.locator('select[name=kind]').selectOption('smb');
    await dialog.getByText("FreeBSD's built-in SMB client only speaks SMB1", { exact: false }).waitFor();
    await dialog.getByText('Leave the password empty to reuse the one stored', { exact: false }).waitFor();
    await themes(page, 'volumes-create-smb');
    await dialog.locator('select[name=kind]').selectOption('local');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await row('archive').waitFor();
    check(podman('volume', 'ls', '--format', '{{.Name}}').split('\n').includes('archive'), 'podman has the volume');

    await row('archive').getByRole('button', { name: 'Delete' }).click();
    await waitFor('the volume to leave the list', async () => (await row('archive').count()) === 0);
    check(!podman('volume', 'ls', '--format', '{{.Name}}').split('\n').includes('archive'), 'podman removed the volume');

    await row('held').getByRole('button', { name: 'Delete', exact: true }).click();
    const force = row('held').getByRole('button', { name: 'Force Remove' });
    await force.waitFor();
    check((await force.getAttribute('title')) === 'Remove even though a container has it mounted', 'Force Remove says what it does');
    await waitFor('the refusal toast', async () => /in use/i.test(await toastText(page)));
    await fold.click();
    await page.locator('[data-volume]').nth(1).waitFor();
    const dismiss = page.locator('.toast button[aria-label=Dismiss]');
    while ((await dismiss.count()) > 0) await dismiss.first().click();
    await themes(page, 'volumes');
    await force.click();
    await waitFor('the held volume to go', async () => (await row('held').count()) === 0);
    check(!podman('volume', 'ls', '--format', '{{.Name}}').split('\n').includes('held'), 'podman removed the held volume');

    // ---- what the daemon does not answer yet shows as unavailable
    await page.goto(daemon.base + '/#/networks');
    await page.getByRole('heading', { name: 'Failed to load networks' }).waitFor();
    await page.getByRole('button', { name: 'Try Again' }).click();
    check((await page.locator('.error-text').innerText()) === 'not implemented', "Try Again keeps the daemon's own text");
    await themes(page, 'networks-unavailable');
    await page.goto(daemon.base + '/#/system');
    await page.getByText('Host report unavailable:').waitFor();
    await page.locator('.disk-table').waitFor();
    await themes(page, 'system-unavailable');
    await page.close();

    // ---- networks, with fixtures in place of the routes
    page = await newPage();
    const posted = [];
    const changes = [];
    await page.route(/\/api\/(networks|settings\/network)(\/|\?|$)/, async (route) => {
      const req = route.request();
      const path = new URL(req.url()).pathname;
      const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
      if (path === '/api/networks' && req.method() === 'GET') return json(NETWORKS);
      if (req.method() !== 'GET') changes.push({ method: req.method(), url: req.url(), body: req.postDataJSON() });
      if (path === '/api/networks' && req.method() === 'POST') {
        posted.push({ url: req.url(), body: req.postDataJSON() });
        return json({ name: req.postDataJSON().name, driver: 'epair' });
      }
      if (path.startsWith('/api/networks/') && ['PUT', 'DELETE'].includes(req.method())) return json({ status: 'done' });
      if (path === '/api/settings/network' && req.method() === 'POST') return json({ network: req.postDataJSON().network });
      if (path === '/api/settings/network') return json({ forEngine: { podman: 'media' } });
      if (path === '/api/networks/kinds') return json(KINDS);
      if (path === '/api/networks/parents') return json(PARENTS);
      if (path === '/api/networks/suggest') return json({ subnet: '10.102.0.0/24' });
      if (path === '/api/networks/probe') return json({ subnet: '192.168.20.0/24', gateway: '192.168.20.1' });
      if (path === '/api/networks/setup') {
        const q = new URL(req.url()).searchParams;
        return json({ id: 'bridge', label: `Bridge on ${q.get('nic')}`, snippet: `ifconfig bridge create\nifconfig bridge0 addm ${q.get('nic')} up` });
      }
      return route.fulfill({ status: 404, body: 'no fixture' });
    });
    await page.goto(daemon.base + '/#/networks');
    const net = (name) => page.locator(`[data-network="${name}"]`);
    await net('media').waitFor();
    check((await net('media').innerText()).includes('default on podman'), 'the default network is marked');
    check((await net('lan').innerText()).includes('Used by photos'), 'the users are listed');
    check((await net('photos_private').innerText()).includes('The private network of photos'), 'a private network says whose');
    check((await net('media').getByRole('button', { name: 'Remove IPv6' }).count()) === 1, 'a network with IPv6 offers to remove it');
    await themes(page, 'networks');

    await page.getByRole('button', { name: 'New network' }).click();
    const nd = page.getByRole('dialog');
    await nd.locator('select[name=parent]').selectOption('lanbridge');
    await waitFor('the name proposed from lanbridge to skip the taken "lan"', async () => (await nd.locator('input[name=name]').inputValue()) === 'lan2');
    await nd.getByRole('radio', { name: 'Pool' }).check();
    await nd.locator('input[name=subnet]').fill('10.0.0.0/24');
    await nd.getByText('Containers get addresses from 10.0.0.200 to 10.0.0.250 unless you type a range.').waitFor();
    check((await nd.locator('input[name=rangeStart]').getAttribute('placeholder')) === '10.0.0.200', 'the range start is proposed');
    await nd.locator('input[name=subnet]').fill('10.0.0.0/28');
    await nd.getByText('Containers get addresses from the whole subnet unless you type a range.').waitFor();
    check((await nd.locator('input[name=rangeStart]').getAttribute('placeholder')) === '', 'a /28 gets no proposed range');
    await nd.getByRole('button', { name: 'Suggest' }).click();
    await waitFor('the suggested subnet', async () => (await nd.locator('input[name=subnet]').inputValue()) === '10.102.0.0/24');
    await nd.locator('input[name=gateway]').fill('10.102.0.1');
    await nd.locator('summary').click();
    await nd.locator('select[name=nic]').selectOption('em0');
    await nd.getByRole('button', { name: 'Show the commands' }).click();
    await nd.getByText('ifconfig bridge0 addm em0 up', { exact: false }).waitFor();
    await themes(page, 'networks-create');
    await nd.getByRole('button', { name: 'Probe' }).click();
    await waitFor('the probed segment', async () => (await nd.locator('input[name=subnet]').inputValue()) === '192.168.20.0/24');
    check((await nd.locator('input[name=gateway]').inputValue()) === '192.168.20.1', 'the probe fills the gateway');
    await nd.getByRole('button', { name: 'Suggest' }).click();
    await waitFor('the suggested subnet again', async () => (await nd.locator('input[name=subnet]').inputValue()) === '10.102.0.0/24');
    await nd.locator('input[name=gateway]').fill('10.102.0.1');
    await nd.getByRole('button', { name: 'Create' }).click();
    await page.getByText('Network lan2 created').waitFor();
    check(posted.length === 1, 'one create request');
    const body = posted[0].body;
    check(
      JSON.stringify(body) ===
        JSON.stringify({ name: 'lan2', kind: 'lan', addressSource: 'pool', parent: 'lanbridge', subnet: '10.102.0.0/24', gateway: '10.102.0.1', rangeStart: '10.102.0.200', rangeEnd: '10.102.0.250' }),
      `the create body: ${JSON.stringify(body)}`,
    );
    check(new URL(posted[0].url).searchParams.get('engine') === 'podman', `created on the kind's engine: ${posted[0].url}`);

    // The other changes a network takes: default, IPv6 added and removed, delete.
    changes.length = 0;
    await net('lan').getByRole('button', { name: 'Make default on podman' }).click();
    await page.getByText('lan is now the default network on podman').waitFor();
    await net('media').getByRole('button', { name: 'Remove IPv6' }).click();
    await page.getByText('media has no IPv6 segment now').waitFor();
    await net('lan').getByRole('button', { name: 'Add IPv6' }).click();
    await net('lan').locator('input[name=subnet6]').fill('fd00:20::/64');
    await net('lan').locator('input[name=gateway6]').fill('fd00:20::1');
    await net('lan').locator('form').getByRole('button', { name: 'Add IPv6' }).click();
    await page.getByText('lan has an IPv6 segment now').waitFor();
    await net('lan').getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Deleted lan').waitFor();
    const seen = changes.map((c) => `${c.method} ${new URL(c.url).pathname}${new URL(c.url).search} ${JSON.stringify(c.body)}`);
    const want = [
      'POST /api/settings/network {"network":"lan","engine":"podman"}',
      'PUT /api/networks/media {"subnet6":""}',
      'PUT /api/networks/lan {"subnet6":"fd00:20::/64","gateway6":"fd00:20::1"}',
      'DELETE /api/networks/lan?engine=podman null',
    ];
    check(JSON.stringify(seen) === JSON.stringify(want), `the change requests:\n${seen.join('\n')}`);
    await page.close();

    // ---- host conditions, with a fixture, on a clock the test sets
    page = await newPage();
    const fixes = [];
    await page.route(/\/api\/conditions(\/fix)?$/, async (route) => {
      const req = route.request();
      if (req.method() === 'POST') {
        fixes.push(req.postDataJSON());
        return route.fulfill({ status: 422, contentType: 'application/json', body: JSON.stringify({ fixed: false, error: 'pkg: no package named dnsname', status: 'warn' }) });
      }
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(CONDITIONS) });
    });
    await page.route(/\/api\/setup\?/, (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({
          os: 'freebsd',
          mode: 'host',
          checks: [
            { id: 'podman', name: 'podman CLI', status: 'ok' },
            { id: 'socket', name: 'podman API socket', status: 'fail', detail: 'no answer on /var/run/podman/podman.sock' },
            { id: 'epair', name: 'LAN networks (epair plugin)', optional: true, status: 'fail' },
          ],
        }),
      }),
    );
    const start = Date.UTC(2026, 11, 12, 18, 30);
    await page.clock.setFixedTime(start);
    await page.goto(daemon.base + '/#/system');
    const order = async () => page.locator('.host-report [data-condition]').evaluateAll((els) => els.map((e) => e.getAttribute('data-condition')));
    await page.locator('.host-report [data-condition]').first().waitFor();
    await page.locator('.host-report[data-loaded]').waitFor();
    const facts = await page.locator('.facts').innerText();
    check(facts.includes('running directly on the host') && facts.includes('1 check failing'), `the host report counts failing required checks:\n${facts}`);
    check((await page.locator('.failing-checks').innerText()).includes('podman API socket'), 'the failing check is named');
    check(JSON.stringify(await order()) === JSON.stringify(['pf', 'socket', 'dnsname', 'storage-low']), `critical, then warning, then by id: ${await order()}`);
    const cond = (id) => page.locator(`.host-report [data-condition="${id}"]`);
    check((await cond('pf').getByRole('button', { name: 'Remind me tomorrow' }).count()) === 0, 'a critical condition cannot be put off');
    check((await cond('pf').getByRole('button', { name: 'Fix' }).count()) === 0, 'a condition without a fix has no Fix');
    check((await cond('pf').innerText()).includes('service pf start'), 'the commands show on the System screen');
    await themes(page, 'system');

    await cond('dnsname').getByRole('button', { name: 'Fix' }).click();
    await page.getByText('Could not fix: pkg: no package named dnsname').waitFor();
    check(fixes.length === 1 && fixes[0].id === 'dnsname' && fixes[0].timezone === 'Europe/Paris', `the fix request: ${JSON.stringify(fixes)}`);

    await cond('storage-low').getByRole('button', { name: 'Remind me tomorrow' }).click();
    await waitFor('the warning to hide', async () => (await cond('storage-low').count()) === 0);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quorl.snoozedConditions')));
    check(stored['storage-low'] === start + DAY, `kept until the same time tomorrow: ${JSON.stringify(stored)}`);
    // A critical condition stays even with a time stored for it.
    await page.evaluate((until) => {
      const s = JSON.parse(localStorage.getItem('quorl.snoozedConditions'));
      localStorage.setItem('quorl.snoozedConditions', JSON.stringify({ ...s, pf: until }));
    }, start + DAY);

    await page.goto(daemon.base + '/#/stacks');
    const dash = page.locator('.conditions [data-condition]');
    await dash.first().waitFor();
    const dashOrder = await dash.evaluateAll((els) => els.map((e) => e.getAttribute('data-condition')));
    check(JSON.stringify(dashOrder) === JSON.stringify(['pf', 'socket', 'dnsname']), `the dashboard panel, put-off warning hidden: ${dashOrder}`);
    await themes(page, 'dashboard-conditions');

    await page.clock.setFixedTime(start + DAY - 60_000);
    await page.reload();
    await dash.first().waitFor();
    check((await page.locator('[data-condition="storage-low"]').count()) === 0, 'still hidden a minute before the time');
    await page.clock.setFixedTime(start + DAY);
    await page.reload();
    await page.locator('[data-condition="storage-low"]').waitFor();
    const after = await page.evaluate(() => JSON.parse(localStorage.getItem('quorl.snoozedConditions')));
    check(!('storage-low' in after) && !('pf' in after), `run-out entries are dropped when read: ${JSON.stringify(after)}`);
    await page.close();

    check(problems.length === 0, `no policy violation or page error:\n${problems.join('\n')}`);
  } finally {
    await browser?.close();
    await daemon?.stop();
    stopPodman(env, join(work, 'podman'));
    rmSync(work, { recursive: true, force: true });
  }
});
