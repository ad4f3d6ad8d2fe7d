// Shared pieces of the browser end-to-end tests: a daemon on a loopback port
// with its own data root, a headless Chromium driven by playwright-core, and
// the exit code 77 that ctest reads as "skipped".
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export const SKIP = 77;

export function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!out.daemon || !out.web || !out.out) {
    console.error('usage: node <test>.mjs --daemon PATH --web WEB_DIR --out OUTPUT_DIR');
    process.exit(2);
  }
  mkdirSync(out.out, { recursive: true });
  return out;
}

export function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// waitFor polls fn until it returns a truthy value or the time is up.
export async function waitFor(what, fn, ms = 15000, every = 100) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? ': ' + last.message : ''}`);
}

// startDaemon runs the daemon on 127.0.0.1 with a fresh data root; it resolves
// once /healthz answers. The caller stops it with stop(). First-run setup
// counts as done, so its wizard does not cover the page, unless firstRun.
export async function startDaemon(path, { env = {}, stacks = null, firstRun = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'quorl-web-e2e-'));
  const stacksDir = stacks ?? join(root, 'data', 'stacks');
  mkdirSync(stacksDir, { recursive: true });
  const settings = join(resolve(stacksDir, '..'), 'settings.json');
  if (!firstRun && !existsSync(settings)) writeFileSync(settings, '{\n  "setupDone": true\n}\n', { mode: 0o600 });
  const port = await freePort();
  const addr = `127.0.0.1:${port}`;
  const child = spawn(path, ['--listen', addr, '--stacks-dir', stacksDir], {
    // Nothing leaves loopback: the first-run catalog points at a closed local port.
    // The start-on-boot marker stays in the test's folder.
    env: {
      ...process.env,
      QUORL_AUTH: '',
      QUORL_ALLOWED_HOSTS: '',
      QUORL_CATALOG_URL: 'http://127.0.0.1:9',
      QUORL_BOOT_MARKER: join(root, 'dovuva.booted'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  const base = `http://${addr}`;
  try {
    await waitFor('the daemon to answer /healthz', async () => {
      if (child.exitCode !== null) throw new Error(`daemon exited ${child.exitCode}:\n${log}`);
      const r = await fetch(base + '/healthz');
      return r.ok;
    });
  } catch (e) {
    child.kill('SIGKILL');
    rmSync(root, { recursive: true, force: true });
    throw e;
  }
  return {
    base,
    root,
    dataRoot: resolve(stacksDir, '..'),
    stacksDir,
    log: () => log,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 15000);
        await exited;
        clearTimeout(t);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// authRoutesAnswer tells whether the daemon has the sign-in routes.
export async function authRoutesAnswer(base) {
  try {
    const r = await fetch(base + '/api/auth/state');
    if (!r.ok || !(r.headers.get('content-type') ?? '').includes('json')) return false;
    const j = await r.json();
    return typeof j.account === 'boolean' && typeof j.signedIn === 'boolean';
  } catch {
    return false;
  }
}

export async function launchBrowser(webDir) {
  const require = createRequire(join(resolve(webDir), 'package.json'));
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// watchPage records console errors and security policy violations.
export function watchPage(page) {
  const problems = [];
  page.on('console', (m) => {
    const text = m.text();
    if (/Content Security Policy|Refused to (execute|load|apply)/i.test(text)) problems.push(`policy: ${text}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return problems;
}

export function readSetupCode(dataRoot) {
  return readFileSync(join(dataRoot, 'setup-code'), 'utf8').trim();
}

export function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

// run wraps a test body: failures print the daemon's log and exit 1.
export async function run(name, body) {
  const t0 = Date.now();
  try {
    await body();
    console.log(`${name}: passed in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    process.exit(0);
  } catch (e) {
    if (e && e.skip) skip(e.message);
    console.error(`${name}: FAILED: ${e && e.stack ? e.stack : e}`);
    process.exit(1);
  }
}

export class Skip extends Error {
  constructor(msg) {
    super(msg);
    this.skip = true;
  }
}

// ---- podman

// podmanEnv starts an isolated podman API service with its state in the
// folder and the given subnet (tests that may run at the same time take
// different ones), and gives the environment the daemon needs to use it.
export function podmanEnv(state, subnet) {
  const out = execFileSync(
    'bash',
    [
      '-c',
      `eval "$("$0" --socket "$1/podman.sock" --state "$1" --isolated --subnet "$2" --print-env)" && env -0`,
      join(repo, 'scripts/podman-service'),
      state,
      subnet,
    ],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 },
  );
  const env = {};
  for (const kv of out.split('\0')) {
    const i = kv.indexOf('=');
    if (i > 0) env[kv.slice(0, i)] = kv.slice(i + 1);
  }
  return env;
}

// importBusybox makes a local image of the static busybox, with the tools
// the tests' stacks run; more are more arguments of podman import (a label
// makes images of the same files differ, --os names another system).
export function importBusybox(env, work, image, more = []) {
  const dir = join(work, 'image');
  if (!existsSync(join(dir, 'bin/busybox'))) {
    mkdirSync(join(dir, 'bin'), { recursive: true });
    mkdirSync(join(dir, 'etc'), { recursive: true });
    copyFileSync('/bin/busybox', join(dir, 'bin/busybox'));
    chmodSync(join(dir, 'bin/busybox'), 0o755);
    for (const tool of ['sh', 'sleep', 'echo', 'httpd']) symlinkSync('busybox', join(dir, 'bin', tool));
    writeFileSync(join(dir, 'etc/passwd'), 'root:x:0:0:root:/:/bin/sh\n');
    writeFileSync(join(dir, 'etc/group'), 'root:x:0:\n');
  }
  execFileSync(
    'bash',
    ['-c', `dir=$0 image=$1; shift; tar -C "$dir" -c . | podman import --change 'CMD ["/bin/sh"]' --change 'ENV PATH=/bin' "$@" - "$image"`, dir, image, ...more],
    { env, stdio: ['ignore', 'ignore', 'pipe'], timeout: 60000 },
  );
}

// privatePodman starts the test's own podman service (podmanEnv) and, given
// an image name, imports the test image into it. A podman that cannot start
// or import makes the test a skip, not a failure; a service that started is
// stopped again before the skip.
export function privatePodman(state, subnet, work = null, image = null) {
  let env;
  try {
    env = podmanEnv(state, subnet);
    if (image) importBusybox(env, work, image);
    return env;
  } catch (e) {
    if (env) stopPodman(env, state);
    throw new Skip(`podman is not usable here: ${String(e.stderr ?? e.message).trim().split('\n')[0]}`);
  }
}

// stopPodman removes the test's containers and stops its podman service;
// both are best effort.
export function stopPodman(env, state) {
  if (env) {
    try {
      execFileSync('podman', ['rm', '-af', '-t', '0'], { env, stdio: 'ignore', timeout: 60000 });
    } catch {
      /* best effort */
    }
  }
  try {
    execFileSync(join(repo, 'scripts/podman-service'), ['--stop', '--state', state], { stdio: 'ignore' });
  } catch {
    /* nothing was started */
  }
}

// writeStack writes a stack's compose file and, unless state is null, a
// state record as every stack made through the daemon has.
export function writeStack(stacksDir, name, compose, state = {}) {
  mkdirSync(join(stacksDir, name), { recursive: true });
  writeFileSync(join(stacksDir, name, 'compose.yaml'), compose);
  if (state === null) return;
  const record = { schema_version: 1, origin: { type: '' }, compose_sha256: '', modified: false, desired_state: '', installed_at: '', updated_at: '', ...state };
  writeFileSync(join(stacksDir, name, 'state.json'), JSON.stringify(record, null, 2) + '\n');
}

// ---- registry

// startRegistry starts the loopback registry of tests/e2e/versions/test-registry
// with its files in dir; podman run with HOME set to home trusts its CA, the
// daemon does through SSL_CERT_FILE set to ca. A registry that cannot start
// makes the test a skip.
export function startRegistry(dir, home) {
  let out;
  try {
    out = execFileSync(join(repo, 'tests/e2e/versions/test-registry'), ['--dir', dir, '--home', home], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 300000,
    });
  } catch (e) {
    stopRegistry(dir);
    throw new Skip(`no loopback registry here: ${String(e.stderr ?? e.message).trim().split('\n')[0]}`);
  }
  const v = Object.fromEntries(out.trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  return { address: v.REGISTRY, ca: join(dir, 'pki', 'ca.crt') };
}

export function stopRegistry(dir) {
  try {
    execFileSync(join(repo, 'tests/e2e/versions/test-registry'), ['--stop', '--dir', dir], { stdio: 'ignore' });
  } catch {
    /* nothing was started */
  }
}

// ---- sign-in

// createAccount makes the first account through the API and gives the
// session token.
export async function createAccount(base, dataRoot, user = 'admin', password = 'plume garden tortoise 42') {
  const r = await fetch(base + '/api/auth/setup', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code: readSetupCode(dataRoot), user, password }),
  });
  check(r.ok, `setup answers 200 (got ${r.status})`);
  const cookie = /quorl_session=([^;]+)/.exec(r.headers.get('set-cookie') ?? '');
  check(cookie, 'setup sets the session cookie');
  return cookie[1];
}

// signedInContext opens a browser context (English, 1280x800 unless the
// options say otherwise) that carries the session cookie of the token.
export async function signedInContext(browser, base, token, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US', ...options });
  await context.addCookies([{ name: 'quorl_session', value: token, domain: new URL(base).hostname, path: '/' }]);
  return context;
}

// sessionFetch gives api(method, path, body): a request to the daemon with
// the session cookie of the token, and the body (when given) as JSON.
export function sessionFetch(base, token) {
  return (method, path, body) =>
    fetch(base + path, {
      method,
      headers: { Cookie: `quorl_session=${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
}
