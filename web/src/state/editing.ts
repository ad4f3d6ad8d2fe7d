// The editing side of the stack page: the texts in the editors and what was
// loaded, saving with the conflict check, reverting, applying saved changes,
// a new stack that exists only in this page, and the stack-level requests
// (rename, delete, policies, versions, updates).
import { getJSON, postJSON, request, stackPath } from '../lib/api';
import { sameNets, sameTexts, saveBody, template, updateRequests, newStackName, type NetModel, type ServiceUpdate, type Texts } from '../lib/editing';
import { t } from '../lib/i18n';
import { answerMessage, answerProblem, failureOf } from '../lib/ops';
import { toast } from '../lib/toasts';
import { follow, loadFleet, loadSelected, loadStacks, runOperation } from './actions';
import { opOf, setOp, store, Store, type StackDetail } from './store';

export type Edit = {
  texts: Texts;
  rev: number; // counts replacements of the texts from outside the editors
  loaded: Texts;
  hash: string;
  conflict: boolean;
  saving: boolean;
  pendingApply: boolean;
  nets?: NetModel;
  netsLoaded?: NetModel;
  volume?: { volume: string; path: string; readOnly: boolean };
};

export type NewStack = { detail: StackDetail; template: Texts; linux: boolean };

export type EditState = { edits: Record<string, Edit>; fresh: NewStack | null };

export const editing = new Store<EditState>({ edits: {}, fresh: null });

export function textsOf(d: StackDetail): Texts {
  return { compose: d.compose ?? '', env: d.env ?? '', director: d.director ?? '', makejail: d.makejail ?? '' };
}

export function editOf(name: string): Edit | undefined {
  return editing.get().edits[name];
}

function setEdit(name: string, patch: Partial<Edit>): void {
  editing.update((s) => {
    const prev = s.edits[name];
    if (!prev && !patch.texts) return {};
    return { edits: { ...s.edits, [name]: { ...(prev as Edit), ...patch } } };
  });
}

export function isDirty(e: Edit | undefined): boolean {
  if (!e) return false;
  return !sameTexts(e.texts, e.loaded) || !sameNets(e.nets, e.netsLoaded) || !!e.volume?.volume;
}

export function netsOf(d: StackDetail): NetModel {
  const out: NetModel = {};
  for (const sv of d.services ?? []) {
    if (sv.hostNetwork) out[sv.name] = [{ network: 'host', ip: '', ip6: '', mac: '' }];
    else if (sv.noNetwork) out[sv.name] = [];
    else {
      const rows = (sv.networks ?? []).map((n) => ({ network: n.network, ip: n.ip ?? '', ip6: n.ip6 ?? '', mac: n.mac ?? '' }));
      out[sv.name] = rows.length ? rows : [{ network: 'bridge', ip: '', ip6: '', mac: '' }];
    }
  }
  return out;
}

// syncEdit takes the loaded detail into the editors: the first time, after
// Reload, and whenever the editors hold no edits of their own and the files
// changed on the server (a version change, a rollback).
export function syncEdit(d: StackDetail, force = false): void {
  if (d.notLoaded) return;
  const e = editOf(d.name);
  const hash = d.composeHash ?? '';
  if (!force && e && (isDirty(e) || e.hash === hash)) return;
  const texts = textsOf(d);
  const nets = netsOf(d);
  editing.update((s) => ({
    edits: {
      ...s.edits,
      [d.name]: { texts, rev: (e?.rev ?? 0) + 1, loaded: texts, hash, conflict: false, saving: false, pendingApply: e?.pendingApply ?? false, nets, netsLoaded: nets },
    },
  }));
}

// setText takes what was typed in an editor.
export function setText(name: string, key: keyof Texts, value: string): void {
  const e = editOf(name);
  if (!e || e.texts[key] === value) return;
  setEdit(name, { texts: { ...e.texts, [key]: value } });
}

// setTexts replaces texts from outside the editors (a value set from a
// label, a mount edit, the variables panel).
export function setTexts(name: string, patch: Partial<Texts>): void {
  const e = editOf(name);
  if (e) setEdit(name, { texts: { ...e.texts, ...patch }, rev: e.rev + 1 });
}

export function setNets(name: string, nets: NetModel): void {
  setEdit(name, { nets });
}

export function setVolume(name: string, volume: Edit['volume']): void {
  setEdit(name, { volume });
}

export function revert(name: string): void {
  const e = editOf(name);
  if (!e) return;
  setEdit(name, { texts: e.loaded, rev: e.rev + 1, nets: e.netsLoaded, volume: undefined, conflict: false });
  void loadSelected(name);
  toast(t('sp.edit.reverted'), 'success');
}

// dropEdit forgets the stack's edits, and the stack itself when it was a new
// one that exists only in this page.
export function dropEdit(name: string): void {
  editing.update((s) => {
    const edits = { ...s.edits };
    delete edits[name];
    return { edits, fresh: s.fresh?.detail.name === name ? null : s.fresh };
  });
}

export function dismissConflict(name: string): void {
  setEdit(name, { conflict: false });
}

export async function reloadFromServer(name: string): Promise<void> {
  await loadSelected(name, false);
  const d = store.get().selected;
  if (d?.name === name) syncEdit(d, true);
}

// ---- a new stack, only in this page until it is created

export function isFresh(name: string): boolean {
  return editing.get().fresh?.detail.name === name;
}

export function openNewStack(): void {
  const s = store.get();
  const linux = (s.about.os ?? '').toLowerCase().includes('linux');
  let name = newStackName(Date.now());
  while (s.stacks?.some((x) => x.name === name)) name = newStackName(Date.now() + Math.floor(Math.random() * 10000));
  const texts = template('podman', name, linux);
  const detail: StackDetail = { name, dir: '', engine: 'podman', compose: texts.compose, env: texts.env, services: [] } as StackDetail;
  editing.update((st) => ({
    fresh: { detail, template: texts, linux },
    edits: { ...st.edits, [name]: { texts, rev: 1, loaded: texts, hash: '', conflict: false, saving: false, pendingApply: false } },
  }));
  location.hash = '#/stacks/' + encodeURIComponent(name);
}

export function setFreshEngine(engine: string, texts: Texts, tmpl: Texts): void {
  const f = editing.get().fresh;
  if (!f) return;
  editing.set({ fresh: { ...f, template: tmpl, detail: { ...f.detail, engine, director: texts.director || undefined } } });
  setTexts(f.detail.name, texts);
}

export function freshTemplate(engine: string): Texts | null {
  const f = editing.get().fresh;
  return f ? template(engine, f.detail.name, f.linux) : null;
}

export function setFreshDisplayName(displayName: string): void {
  const f = editing.get().fresh;
  if (f) editing.set({ fresh: { ...f, detail: { ...f.detail, displayName } } });
}

// ---- saving

export async function save(name: string): Promise<void> {
  const e = editOf(name);
  const fresh = editing.get().fresh;
  const isNew = fresh?.detail.name === name;
  const detail = isNew ? fresh!.detail : store.get().selected;
  if (!e || !detail || detail.name !== name || detail.notLoaded) {
    toast(t('sp.edit.notLoaded'), 'error');
    return;
  }
  if (e.saving) return;
  const netEdit = !sameNets(e.nets, e.netsLoaded);
  const volEdit = !!e.volume?.volume;
  const body = saveBody({
    texts: e.texts,
    baseHash: e.hash,
    isNew,
    director: !!(detail.director || e.texts.director),
    engine: isNew ? (detail.engine ?? 'podman') : undefined,
    name,
    displayName: isNew ? detail.displayName : undefined,
    nets: e.nets,
    netsLoaded: e.netsLoaded,
    volume: e.volume,
  });
  setEdit(name, { saving: true });
  const a = await request<{ composeHash?: string; warnings?: string[] }>('POST', stackPath(name, 'save'), body);
  setEdit(name, { saving: false });
  if (a.status === 409) {
    setEdit(name, { conflict: true });
    return;
  }
  if (!a.ok) {
    if (a.status === 0) toast(t('sp.edit.saveFailed', a.text || t('api.noAnswer')), 'error');
    else toast(answerMessage(a.text, a.status), 'error');
    return;
  }
  const hash = a.data?.composeHash ?? '';
  const saved = e.texts;
  const running = detail.status?.state === 'running' || detail.status?.state === 'partial';
  setEdit(name, { loaded: saved, texts: editOf(name)!.texts, hash, conflict: false, volume: undefined, pendingApply: running || editOf(name)!.pendingApply });
  toast(t('sp.edit.saved'), 'success');
  for (const w of a.data?.warnings ?? []) toast(w, 'error', { timeout: 20000 });
  if (isNew) {
    editing.set({ fresh: null });
    await loadStacks();
    await reloadFromServer(name);
    return;
  }
  if (netEdit || volEdit) {
    await reloadFromServer(name);
  }
  void loadSelected(name);
  void loadStacks();
}

export async function applyChanges(name: string): Promise<void> {
  await runOperation(name, 'up');
  if (opOf(name).state !== 'error') setEdit(name, { pendingApply: false });
}

export function notNow(name: string): void {
  setEdit(name, { pendingApply: false });
}

// ---- stack-level requests

export async function rename(name: string, newName: string): Promise<boolean> {
  if (isFresh(name)) {
    setFreshDisplayName(newName);
    return true;
  }
  const a = await postJSON(stackPath(name, 'rename'), { newName });
  if (!a.ok) {
    toast(t('sp.edit.renameFailed', answerProblem(a)), 'error');
    return false;
  }
  toast(t('sp.edit.renamed', newName), 'success');
  void loadSelected(name);
  void loadStacks();
  return true;
}

export const NAME_RULE = /^[\p{L}\p{N}][\p{L}\p{N} ._-]{0,63}$/u;

// What deleting a stack removes, and the app data and files it leaves.
export type DeletePreview = {
  containers?: string[] | null;
  stackDir?: string;
  appData?: { path: string; bytes: number; more?: boolean }[];
  keeps?: { path: string; why: string }[];
};

export async function deletePreview(name: string) {
  return getJSON<DeletePreview>(stackPath(name, 'delete-preview'));
}

export async function deleteStack(name: string, label: string, data: boolean): Promise<boolean> {
  const a = await request('DELETE', stackPath(name) + (data ? '?data=1' : ''));
  if (!a.ok) {
    toast(t('sp.edit.deleteFailed', label, answerProblem(a)), 'error');
    return false;
  }
  toast(t('sp.edit.deleted', label), 'success');
  dropEdit(name);
  store.set({ selected: null });
  location.hash = '#/stacks';
  await loadStacks();
  return true;
}

// A policy change: the daemon's own wording when it refused, a text of its
// own when it did not answer.
async function setPolicy(name: string, route: string, body: object, noAnswer: string, failed: string): Promise<boolean> {
  const a = await postJSON(stackPath(name, route), body);
  if (!a.ok) {
    toast(a.status === 0 ? t(noAnswer) : t(failed, answerMessage(a.text, a.status)), 'error');
    return false;
  }
  void loadSelected(name);
  return true;
}

export function setRestartPolicy(name: string, body: { policy: string; retries: number }): Promise<boolean> {
  return setPolicy(name, 'restart-policy', body, 'sp.edit.restartNoAnswer', 'sp.edit.restartFailed');
}

export function setRecoveryPolicy(name: string, body: { action: string; maxTries: number; cooldown: number }): Promise<boolean> {
  return setPolicy(name, 'recovery-policy', body, 'sp.edit.recoveryNoAnswer', 'sp.edit.recoveryFailed');
}

// ---- updates and versions

export type UpdateCheck = {
  state?: string;
  services?: (ServiceUpdate & { latest?: string; fromVersion?: string; toVersion?: string })[];
  perService?: boolean;
  pinServices?: boolean; // the engine can pin a service's image
  newTag?: string;
  fromVersion?: string;
  toVersion?: string;
  rollback?: unknown;
  restartsWith?: string[];
};

const checks = new Map<string, { at: number; data: UpdateCheck }>();

// updateCheck asks the daemon unless an answer younger than two minutes is held.
export async function updateCheck(name: string, now = Date.now()): Promise<UpdateCheck | null> {
  const held = checks.get(name);
  if (held && now - held.at < 120_000) return held.data;
  const a = await getJSON<UpdateCheck>(stackPath(name, 'update-check'));
  if (!a.ok || !a.data) {
    if (a.status !== 501) toast(t('sp.edit.checkFailed', answerProblem(a)), 'error');
    return null;
  }
  checks.set(name, { at: now, data: a.data });
  return a.data;
}

export function forgetCheck(name: string): void {
  checks.delete(name);
}

// After a set-tag that started a detached update: follow it to the end, then
// clear the waiting mark only when it ran through cleanly.
async function followUpdate(name: string): Promise<void> {
  await follow(name, { expect: 'update', untilDone: true });
  forgetCheck(name);
  await loadSelected(name);
  const d = store.get().selected;
  const op = opOf(name);
  const clean =
    failureOf(op.output) === null &&
    !d?.state?.last_failure &&
    !((d?.state as { pending_services?: string[] } | undefined)?.pending_services?.length) &&
    op.state !== 'error';
  if (clean) setEdit(name, { pendingApply: false });
  void loadFleet(true);
}

export async function updateTicked(name: string, rows: ServiceUpdate[], ticked: string[]): Promise<void> {
  forgetCheck(name);
  const reqs = updateRequests(rows, ticked);
  if (reqs.length === 1 && reqs[0].path === 'update') {
    await runOperation(name, 'update', { services: ticked });
    return;
  }
  for (const r of reqs) {
    const a = await postJSON<{ updating?: boolean }>(stackPath(name, 'set-tag'), r.body);
    if (!a.ok) {
      toast(t('sp.edit.moveFailed', String(r.body.service), String(r.body.tag), answerProblem(a)), 'error');
      void loadSelected(name);
      return;
    }
    if (a.data?.updating) {
      setOp(name, { output: '', state: 'running', message: t('busy.update') });
      await followUpdate(name);
    }
  }
  void loadSelected(name);
  void loadStacks();
}

export async function changeVersion(
  name: string,
  opts: { tag: string; pin: boolean; service?: string; running: string; perService: boolean },
): Promise<boolean> {
  forgetCheck(name);
  const body: Record<string, unknown> = { tag: opts.tag, pin: opts.pin };
  if (opts.service) body.service = opts.service;
  if (opts.tag !== opts.running) {
    body.update = true;
    if (opts.perService && opts.service) body.update_services = [opts.service];
  }
  const a = await postJSON<{ updating?: boolean }>(stackPath(name, 'set-tag'), body);
  if (!a.ok) {
    const text = a.status === 0 ? t('api.noAnswer') : a.text.trim() || 'HTTP ' + a.status;
    setOp(name, { output: opOf(name).output + '[ERROR]: set-tag failed: ' + text, state: 'error', message: answerMessage(a.text, a.status) });
    toast(t('sp.edit.versionFailed', answerProblem(a)), 'error');
    return false;
  }
  if (a.data?.updating) {
    setOp(name, { output: '', state: 'running', message: t('busy.update') });
    void followUpdate(name);
  } else {
    void loadSelected(name);
  }
  void loadStacks();
  return true;
}

export async function unpin(name: string, service: string): Promise<void> {
  forgetCheck(name);
  const a = await postJSON(stackPath(name, 'unpin'), { service });
  if (!a.ok) toast(t('sp.edit.unpinFailed', answerProblem(a)), 'error');
  else toast(t('sp.edit.unpinned', service), 'success');
  void loadSelected(name);
}

export async function rollback(name: string, service: string): Promise<void> {
  forgetCheck(name);
  await runOperation(name, 'rollback', { services: [service] });
}
