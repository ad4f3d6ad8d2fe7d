// The install run: the shell posts the wizard's request and shows the
// install's stream as the new stack's operation output.
import { t } from '../lib/i18n';
import { failureOf, lines, networkMessage } from '../lib/ops';
import type { StackEntry } from '../lib/stacks';
import { toast } from '../lib/toasts';
import { loadIcons, loadSelected, loadStacks, openDrawer, readOpStream } from './actions';
import { setOp, store } from './store';

export const STACK_ID_HEADER = 'X-Quorl-Stack-Id';

// What the wizard learns: a refusal keeps it open with the message; an
// accepted install closes it.
export type InstallAnswer = { refused: string } | { accepted: string };

type Fetch = typeof fetch;

// showNewStack makes the stack known to the page before the list has it,
// selects it and gives it the install's first output.
function showNewStack(name: string, displayName: string, busy: boolean): void {
  const s = store.get();
  const stub: StackEntry = { name, displayName, busy: busy ? 'installing' : undefined };
  const stacks = s.stacks ?? [];
  store.set({
    stacks: stacks.some((x) => x.name === name) ? stacks : [...stacks, stub],
    selected: { ...stub, compose: '', env: '' },
  });
  setOp(name, { output: t('install.started', displayName) + '\n', state: 'running', message: t('install.running'), streaming: true, following: false, action: 'install' });
  openDrawer('output');
  location.hash = '#/stacks/' + encodeURIComponent(name);
}

export async function runInstall(body: Record<string, unknown>, displayName: string, doFetch: Fetch = fetch): Promise<InstallAnswer> {
  let res: Response;
  try {
    res = await doFetch('/api/apps/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (e) {
    return { refused: networkMessage(e) };
  }
  const id = res.headers.get(STACK_ID_HEADER) ?? '';
  if (!res.ok && !id) {
    const text = await res.text().catch(() => '');
    return { refused: text.trim() || `HTTP ${res.status}` };
  }
  void loadIcons(true);
  const name = id || 'installing:' + String(body.name ?? '');
  // A refused install is not running: nothing to follow on the stack.
  showNewStack(name, displayName, res.ok);
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    const first = lines(text).find((l) => l.trim())?.trim().slice(0, 160) || `HTTP ${res.status}`;
    setOp(name, { state: 'error', message: first, output: t('install.started', displayName) + '\n[ERROR]: ' + text, streaming: false });
    // After the route took the new stack: a list without it must not send
    // the page back to the dashboard first.
    setTimeout(() => void loadStacks(), 0);
    toast(t('install.failed', first), 'error', { timeout: 10_000 });
    return { accepted: name };
  }
  void loadSelected(name);
  void loadStacks();
  void streamInstall(name, displayName, res);
  return { accepted: name };
}

async function streamInstall(name: string, displayName: string, res: Response): Promise<void> {
  const output = await readOpStream(name, res, t('install.started', displayName) + '\n');
  if (output === null) return;
  const failure = failureOf(output);
  if (failure !== null) {
    setOp(name, { output, state: 'error', message: failure || t('failure.seeOutput'), streaming: false });
    openDrawer();
  } else {
    setOp(name, { output, state: 'idle', message: '', streaming: false });
  }
  await loadStacks();
  if (store.get().route.stack !== name) location.hash = '#/stacks/' + encodeURIComponent(name);
  else void loadSelected(name);
}
