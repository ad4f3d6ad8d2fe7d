// The Shell tab in Chromium against the running daemon (started by
// shell_e2e.sh): a shell in a busybox container answers, follows the window's
// size, and is gone from the container once the tab closes; a shell whose
// connection is cut without a close is swept with everything it started; a
// container without a shell says so and does not reconnect.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import net from 'node:net';
import { check, launchBrowser, waitFor } from '../web/harness.mjs';

const argv = process.argv.slice(2);
const opt = {};
for (let i = 0; i < argv.length; i += 2) opt[argv[i].replace(/^--/, '')] = argv[i + 1];

const podmanTop = (c) => {
  const r = spawnSync('podman', ['top', c, 'pid', 'args'], { encoding: 'utf8' });
  return r.stdout + r.stderr;
};

// podman's exec sessions of the container that still run, asked of its API.
const runningExecs = (c) => {
  const api = (path) => {
    const r = spawnSync('curl', ['-s', '--unix-socket', process.env.QUORL_PODMAN_SOCKET, `http://d/v4.0.0/libpod/${path}`], {
      encoding: 'utf8',
    });
    try {
      return JSON.parse(r.stdout);
    } catch {
      return null;
    }
  };
  return (api(`containers/${c}/json`)?.ExecIDs ?? []).filter((id) => api(`exec/${id}/json`)?.Running);
};

// A client's masked text frame.
const textFrame = (text) => {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const head =
    payload.length < 126
      ? Buffer.from([0x81, 0x80 | payload.length])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
  return Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]);
};

// The stack's terminal over a bare TCP connection, the handshake written by
// hand, so that the test can cut it the way a vanished client does: no close
// frame, the connection reset.
const rawTerminal = async (base, stack, container) => {
  const url = new URL(base);
  const sock = net.connect(Number(url.port), url.hostname);
  await once(sock, 'connect');
  let received = Buffer.alloc(0);
  sock.on('data', (d) => (received = Buffer.concat([received, d])));
  sock.on('error', () => {});
  sock.write(
    `GET /api/stacks/${stack}/exec?container=${container} HTTP/1.1\r\nHost: ${url.host}\r\n` +
      `Origin: ${base}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  return { sock, text: () => received.toString('latin1'), send: (t) => sock.write(textFrame(t)) };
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

  // A client that vanishes: the shell and what it left running in the
  // background are swept, and podman has no exec session of it running.
  const raw = await rawTerminal(opt.base, 'demo', 'demo_app_1');
  await waitFor('the terminal upgrade', () => raw.text().startsWith('HTTP/1.1 101'));
  raw.send('0sleep 4242 & echo cut-marker-$((6*7))\n');
  await waitFor('the cut shell to run', () => raw.text().includes('cut-marker-42'));
  check(/sleep 4242/.test(podmanTop('demo_app_1')), `the background sleep runs:\n${podmanTop('demo_app_1')}`);
  check(runningExecs('demo_app_1').length === 1, 'one exec session runs before the cut');
  raw.sock.resetAndDestroy();
  await waitFor(
    'the cut shell and its background sleep to end',
    () => {
      const top = podmanTop('demo_app_1');
      return !/sleep 4242/.test(top) && !/\/bin\/sh/.test(top);
    },
    20000,
  );
  await waitFor('no exec session left running', () => runningExecs('demo_app_1').length === 0, 20000);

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
