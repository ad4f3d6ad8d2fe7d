// What the page does: loading what it shows, following the daemon's events,
// running and following stack operations, and the logs stream.
import { getJSON, postJSON, request, stackPath } from '../lib/api';
import type { Condition } from '../lib/conditions';
import { checkTrust, NamesPoller, type NamesState } from '../lib/names';
import { t } from '../lib/i18n';
import { answerMessage, answerProblem, busyLabel, CHECKING_LINE, failureOf, failureTitle, lines, networkMessage } from '../lib/ops';
import { writeKey, type DrawerTab } from '../lib/storage';
import type { StackEntry, UpdateState } from '../lib/stacks';
import { toast } from '../lib/toasts';
import { opOf, setOp, store, type AuthInfo, type StackDetail } from './store';

// ---- sign-in state

export async function loadAuth(): Promise<void> {
  const a = await getJSON<AuthInfo>('/api/auth/state');
  if (a.ok && a.data) {
    const auth = a.data;
    store.set({ auth, appShown: store.get().appShown || auth.signedIn });
  } else {
    // A daemon that answers but cannot read its account file counts as not
    // answering for this page: there is nothing to sign in to.
    store.set({ auth: 'unreachable' });
  }
}

export function markSignedOut(): void {
  const a = store.get().auth;
  if (a && a !== 'unreachable' && a.signedIn) store.set({ auth: { ...a, signedIn: false } });
}

// ---- data loaded at start and kept current

function listOf<T>(data: unknown, member: string): T[] {
  if (Array.isArray(data)) return data as T[];
  const v = (data as Record<string, unknown> | undefined)?.[member];
  return Array.isArray(v) ? (v as T[]) : [];
}

export async function loadAbout(): Promise<void> {
  const a = await getJSON<{ version?: string; os?: string; hostname?: string }>('/api/about');
  if (a.ok && a.data) {
    store.set({ about: a.data });
    if (a.data.hostname) document.title = 'quorl - ' + a.data.hostname;
  }
}

// The first-run wizard opens when the daemon says setup is not done; an
// answer without a verdict (an older daemon, a failed request) leaves it shut.
export async function loadSetupState(): Promise<void> {
  const a = await getJSON<{ done?: boolean }>('/api/setup/state');
  if (a.ok && a.data?.done === false) store.set({ wizardOpen: true });
}

let iconsLoaded = false;
// force: again after an install, which may bring an app's icon.
export async function loadIcons(force = false): Promise<void> {
  if (iconsLoaded && !force) return;
  const a = await getJSON<{ apps?: { id?: string; icon?: string; image?: string; variants?: { image?: string }[] }[] }>(
    '/catalog/catalog.json',
  );
  if (!a.ok || !a.data) return;
  iconsLoaded = true;
  const icons: Record<string, string> = {};
  for (const app of listOf<{ id?: string; icon?: string; image?: string; variants?: { image?: string }[] }>(a.data, 'apps')) {
    if (!app.icon) continue;
    if (app.id) icons[app.id] = app.icon;
    if (app.image) icons[app.image] = app.icon;
    for (const v of app.variants ?? []) if (v.image) icons[v.image] = app.icon;
  }
  store.set({ icons });
}

export async function loadStacks(): Promise<void> {
  const a = await getJSON<unknown>('/api/stacks');
  const s = store.get();
  if (!a.ok || a.data === undefined) {
    if (s.stacks === null) store.set({ stacksError: a.status });
    return;
  }
  const stacks = listOf<StackEntry>(a.data, 'stacks');
  const patch: Partial<typeof s> = { stacks, stacksError: null };
  const sel = s.selected;
  if (sel) {
    const entry = stacks.find((x) => x.name === sel.name);
    if (entry) patch.selected = { ...sel, status: entry.status, state: entry.state, busy: entry.busy, services: (entry.services as StackDetail['services']) ?? sel.services };
  }
  store.set(patch);
}

let fleetTimer: ReturnType<typeof setTimeout> | null = null;
export async function loadFleet(refresh = false): Promise<void> {
  const a = await getJSON<{ stacks?: Record<string, UpdateState> | (UpdateState & { name?: string })[]; refreshing?: boolean }>(
    '/api/updates' + (refresh ? '?refresh=1' : ''),
  );
  if (!a.ok || !a.data) return;
  // Per stack, keyed by name; a list of records with a name reads the same.
  const raw = a.data.stacks ?? {};
  const stacks: Record<string, UpdateState> = {};
  if (Array.isArray(raw)) {
    for (const u of raw) if (u?.name) stacks[u.name] = u;
  } else Object.assign(stacks, raw);
  store.set({ fleet: { stacks, refreshing: !!a.data.refreshing } });
  if (fleetTimer) clearTimeout(fleetTimer);
  fleetTimer = a.data.refreshing ? setTimeout(() => void loadFleet(), 5000) : null;
}

export async function loadSelected(name: string, keepTexts = true): Promise<void> {
  const a = await getJSON<StackDetail>(stackPath(name));
  const s = store.get();
  if (a.ok && a.data) {
    const prev = s.selected?.name === name ? s.selected : null;
    const detail = { ...a.data };
    if (keepTexts && prev && !prev.notLoaded) {
      detail.compose = prev.compose;
      detail.env = prev.env;
    }
    if (store.get().route.stack === name) store.set({ selected: detail });
    return;
  }
  const entry = s.stacks?.find((x) => x.name === name);
  if (entry && store.get().route.stack === name) store.set({ selected: { ...entry, notLoaded: true } });
}

// The host conditions; an answer without a list leaves the last one.
export async function loadConditions(): Promise<void> {
  const a = await getJSON<{ conditions?: Condition[] }>('/api/conditions');
  if (a.ok && Array.isArray(a.data?.conditions)) store.set({ conditions: a.data.conditions });
}

// The names state, asked again as the poller's waits say. Once the provider
// is ready with a trust name, whether this device trusts it is checked once
// per trust name.
let trustFor = '';
export const namesPoller = new NamesPoller({
  load: async () => {
    const a = await getJSON<NamesState>('/api/names');
    return a.ok && a.data && typeof a.data === 'object' ? a.data : null;
  },
  onState: (names) => {
    if (names) store.set({ names });
    const name = names?.ready ? names.trustName : undefined;
    if (name && name !== trustFor) {
      trustFor = name;
      void checkTrust(name).then((trust) => store.set({ trust }));
    }
  },
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});

// Everything the page shows, after a reconnect or a sign-in. The page asks
// only for what it shows: networks, volumes and engines wait for the screens
// that show them.
export function reloadAll(): void {
  void loadStacks();
  void loadFleet();
  void loadConditions();
  const sel = store.get().selected;
  if (sel) void loadSelected(sel.name);
}

// ---- events

export function onEvent(ev: { type: string; [k: string]: unknown }): void {
  const s = store.get();
  switch (ev.type) {
    case 'conditions':
      if (Array.isArray(ev.conditions)) store.set({ conditions: ev.conditions as Condition[] });
      break;
    case 'fleet-updates':
      void loadFleet();
      break;
    case 'stack-busy': {
      const name = String(ev.name ?? '');
      const busy = String(ev.busy ?? '');
      const was = s.stacks?.find((x) => x.name === name)?.busy ?? (s.selected?.name === name ? s.selected.busy : undefined);
      setBusy(name, busy);
      if (busy && s.selected?.name === name) void follow(name, {});
      if (!busy && was) {
        void loadSelected(name);
        if (was === 'update' || was === 'up') void loadFleet();
      }
      break;
    }
    case 'stack-removed': {
      const name = String(ev.name ?? '');
      store.set({
        stacks: s.stacks?.filter((x) => x.name !== name) ?? null,
        selected: s.selected?.name === name ? null : s.selected,
      });
      if (s.route.stack === name) location.hash = '#/stacks';
      break;
    }
    case 'stack': {
      const name = String(ev.name ?? '');
      if (!s.stacks?.some((x) => x.name === name)) {
        void loadStacks();
        break;
      }
      const status = ev.status as StackEntry['status'];
      const linkHost = typeof ev.linkHost === 'string' ? ev.linkHost : undefined;
      store.set({
        stacks: s.stacks.map((x) => (x.name === name ? { ...x, status, linkHost } : x)),
        selected: s.selected?.name === name ? { ...s.selected, status, linkHost } : s.selected,
      });
      break;
    }
  }
}

export function setBusy(name: string, busy: string): void {
  const s = store.get();
  const b = busy || undefined;
  store.set({
    stacks: s.stacks?.map((x) => (x.name === name ? { ...x, busy: b } : x)) ?? null,
    selected: s.selected?.name === name ? { ...s.selected, busy: b } : s.selected,
  });
}

// ---- the output drawer

export function openDrawer(tab?: DrawerTab): void {
  const patch: { drawerOpen: boolean; drawerTab?: DrawerTab } = { drawerOpen: true };
  if (tab) {
    patch.drawerTab = tab;
    writeKey('quorl.drawerTab', tab);
  }
  writeKey('quorl.drawerOpen', '1');
  store.set(patch);
}

// ---- operations

let runCounter = 0;
const runTokens = new Map<string, number>();

export type Action = 'up' | 'down' | 'restart' | 'update' | 'rollback';

export function actionLabel(action: Action, services?: string[]): string {
  if (action === 'update' && services?.length) return t('busy.updatingServices', services.join(', '));
  if (action === 'rollback') return t('busy.rollingBack', (services ?? []).join(', '));
  return busyLabel(action);
}

// reportFailure tells of a failed operation wherever the user asked for it:
// a toast with the failure's first line, besides the stack's own error state.
function reportFailure(name: string, action: Action, message: string): void {
  const s = store.get();
  const entry = s.stacks?.find((x) => x.name === name) ?? (s.selected?.name === name ? s.selected : undefined);
  const first = lines(message).find((l) => l.trim())?.trim() ?? message;
  toast(t('toast.opFailed', entry?.displayName || name, failureTitle(action), first), 'error');
}

export async function runOperation(name: string, action: Action, opts: { services?: string[]; body?: unknown } = {}): Promise<void> {
  const token = ++runCounter;
  runTokens.set(name, token);
  const current = () => runTokens.get(name) === token;
  stopLogs();
  if (store.get().selected?.name === name) openDrawer('output');
  setOp(name, { output: '', state: 'running', message: actionLabel(action, opts.services), streaming: true, action });
  const body = opts.body ?? (opts.services?.length ? { services: opts.services } : undefined);
  let res: Response;
  try {
    res = await fetch(stackPath(name, action), {
      method: 'POST',
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    if (current()) {
      setOp(name, { state: 'error', message: networkMessage(e), streaming: false });
      openDrawer();
      reportFailure(name, action, networkMessage(e));
    }
    return;
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    if (current()) {
      const message = answerMessage(text, res.status);
      setOp(name, { state: 'error', message, output: opOf(name).output + '[ERROR]: ' + text, streaming: false });
      openDrawer();
      reportFailure(name, action, text.trim() ? text : message);
    }
    void loadStacks();
    return;
  }
  const output = await readOpStream(name, res, '', current);
  if (output === null || !current()) return;
  const failure = failureOf(output);
  if (failure !== null) {
    setOp(name, { output, state: 'error', message: failure || t('failure.seeOutput'), streaming: false });
    openDrawer();
    reportFailure(name, action, failure || t('failure.seeOutput'));
  } else {
    setOp(name, { output, state: 'idle', message: '', streaming: false });
  }
  void loadStacks();
  if (action === 'update' || action === 'rollback') void loadFleet(true);
  if (store.get().selected?.name === name) void loadSelected(name);
}

// readOpStream reads an operation's streamed answer into the stack's output,
// after the text given, and marks the stack as watching once the stay-up
// check begins. It gives the whole output, or null when current() turned
// false and the read was cancelled.
export async function readOpStream(
  name: string,
  res: Response,
  output: string,
  current: () => boolean = () => true,
): Promise<string | null> {
  if (!res.body) return output;
  let watching = false;
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (!current()) {
        void reader.cancel();
        return null;
      }
      if (done) break;
      output += decoder.decode(value, { stream: true });
      const patch: Parameters<typeof setOp>[1] = { output };
      if (!watching && CHECKING_LINE.test(output)) {
        watching = true;
        patch.state = 'watching';
        patch.message = t('busy.checking');
        void loadSelected(name);
      }
      setOp(name, patch);
    }
    output += decoder.decode();
  } catch (e) {
    output += '\n[ERROR]: ' + networkMessage(e);
  }
  return output;
}

// loadOutput shows the daemon's kept output of the stack's last operation,
// unless this page already shows a run of its own; an operation still
// running is then followed.
export async function loadOutput(name: string): Promise<void> {
  const mine = opOf(name);
  if (mine.streaming || mine.following || mine.output) return;
  const a = await getJSON<{ action?: string; done?: boolean; text?: string }>(stackPath(name, 'output'));
  if (!a.ok || !a.data?.text) return;
  const now = opOf(name);
  if (now.streaming || now.following || now.output) return;
  setOp(name, { output: a.data.text });
  if (a.data.done === false) void follow(name, {});
}

// Following an operation that this page did not start, through the output route.
const followers = new Set<string>();
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function follow(name: string, opts: { expect?: string; untilDone?: boolean }): Promise<void> {
  if (followers.has(name)) return;
  followers.add(name);
  setOp(name, { following: true });
  let failed = 0;
  let extra = 0;
  try {
    for (;;) {
      if (opOf(name).streaming) break;
      if (!opts.untilDone && store.get().selected?.name !== name) break;
      const a = await getJSON<{ action?: string; done?: boolean; text?: string }>(stackPath(name, 'output'));
      if (!a.ok || !a.data) {
        if (++failed >= 2) break;
        await sleep(1500);
        continue;
      }
      failed = 0;
      const d = a.data;
      if (opOf(name).streaming) break;
      if (opts.expect && d.done && d.action !== opts.expect && extra < 2) {
        extra++;
        await sleep(1500);
        continue;
      }
      const text = d.text ?? '';
      if (text !== opOf(name).output) setOp(name, { output: text });
      if (d.done) {
        setOp(name, { state: 'idle', message: '' });
        break;
      }
      const checking = CHECKING_LINE.test(text);
      setOp(name, {
        state: checking ? 'watching' : 'running',
        message: checking ? t('busy.checking') : busyLabel(d.action ?? ''),
      });
      await sleep(1500);
    }
  } finally {
    followers.delete(name);
    setOp(name, { following: false });
  }
}

// ---- logs

let logsAbort: AbortController | null = null;

export function stopLogs(): void {
  logsAbort?.abort();
  logsAbort = null;
  if (store.get().logs.live) store.set({ logs: { ...store.get().logs, live: false } });
}

export async function startLogs(name: string, containers: string[] | null): Promise<void> {
  stopLogs();
  if (containers && containers.length === 0) {
    store.set({ logs: { text: t('logs.noneSelected'), live: false } });
    return;
  }
  const ctl = new AbortController();
  logsAbort = ctl;
  let url = stackPath(name, 'logs') + '?follow=1&tail=200';
  for (const c of containers ?? []) url += '&container=' + encodeURIComponent(c);
  store.set({ logs: { text: '', live: true } });
  try {
    const res = await fetch(url, { signal: ctl.signal });
    if (!res.ok || !res.body) {
      const text = await res.text().catch(() => '');
      store.set({ logs: { text: store.get().logs.text + '[ERROR]: ' + text, live: false } });
      return;
    }
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { done, value } = await reader.read();
      if (done || ctl.signal.aborted) break;
      store.set({ logs: { text: store.get().logs.text + decoder.decode(value, { stream: true }), live: true } });
    }
  } catch (e) {
    if (!ctl.signal.aborted) store.set({ logs: { text: store.get().logs.text + '[ERROR]: ' + networkMessage(e), live: false } });
    return;
  }
  if (logsAbort === ctl) store.set({ logs: { ...store.get().logs, live: false } });
}

// ---- other requests of the dashboard and the stack page

export async function signOut(): Promise<void> {
  await request('POST', '/api/auth/logout', {});
  location.reload();
}

export async function dismissFailure(name: string): Promise<boolean> {
  const a = await postJSON(stackPath(name, 'dismiss-failure'));
  if (!a.ok) {
    toast(t('toast.dismissFailed', a.status === 0 ? t('toast.dovuvaNoAnswer') : answerMessage(a.text, a.status)), 'error');
    return false;
  }
  if (opOf(name).state === 'error') setOp(name, { state: 'idle', message: '' });
  void loadSelected(name);
  void loadStacks();
  return true;
}

export async function sendReorder(items: { name: string; group: string }[]): Promise<void> {
  await postJSON('/api/stacks/reorder', { items });
  await loadStacks();
}

export async function updateAll(stacks: string[]): Promise<void> {
  const a = await postJSON<{ updating?: string[] }>('/api/updates', stacks.length ? { stacks } : {});
  if (!a.ok) {
    toast(t('toast.updateFailed', answerProblem(a)), 'error');
    return;
  }
  const updating = a.data?.updating ?? [];
  for (const n of updating) setBusy(n, 'update');
  const sel = store.get().selected?.name;
  if (sel && updating.includes(sel)) void follow(sel, { expect: 'update', untilDone: true });
  if (updating.length === 1) toast(t('toast.updating', updating[0]));
  else if (updating.length > 1) toast(t('toast.updatingMany', updating.length));
  else toast(t('toast.nothingToUpdate'));
}
