// The editing parts of the Services tab: a service's mounts, its network
// interfaces, and the app's login card. Mount edits go through the daemon,
// which rewrites the unsaved text; nothing is saved until Save.
import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { FolderBrowser } from '../../components/FolderBrowser';
import { FolderSetPicker } from '../../components/FolderSetPicker';
import { RemoteFolderForm } from '../../components/RemoteFolderForm';
import { getJSON, postJSON, stackPath } from '../../lib/api';
import { lostLinks, randomMac, setMountPath, type Iface } from '../../lib/editing';
import { subfolderNames, type FolderSet } from '../../lib/folders';
import { t } from '../../lib/i18n';
import { answerMessage } from '../../lib/ops';
import { toast } from '../../lib/toasts';
import { editOf, setNets, setTexts } from '../../state/editing';
import { store, type ServiceView, type StackDetail } from '../../state/store';

export type Mount = { source?: string; dest: string; name?: string; kind?: string; readOnly?: boolean; options?: string[] };

const optionList = (text: string) => text.split(',').map((s) => s.trim()).filter(Boolean);
type Offered = { name: string; label: string; help?: string };

let offeredCache: Promise<Offered[]> | null = null;
function offeredOptions(): Promise<Offered[]> {
  offeredCache ??= getJSON<{ offered?: Offered[] }>('/api/mount-options').then((a) => (a.ok ? (a.data?.offered ?? []) : []));
  return offeredCache;
}

async function mountEdit(stack: StackDetail, body: Record<string, unknown>, failKey: string): Promise<boolean> {
  const e = editOf(stack.name);
  if (!e) return false;
  const director = !!(stack.director || e.texts.director);
  const req: Record<string, unknown> = { compose: e.texts.compose, env: e.texts.env, ...body };
  if (director) {
    req.director = e.texts.director;
    req.name = stack.name;
  }
  const a = await postJSON<{ compose?: string; director?: string; services?: ServiceView[] }>('/api/compose/mounts', req);
  if (!a.ok || !a.data) {
    toast(a.status === 0 ? t(failKey) : answerMessage(a.text, a.status) || t(failKey), 'error');
    return false;
  }
  if (typeof a.data.director === 'string') setTexts(stack.name, { director: a.data.director });
  else if (typeof a.data.compose === 'string') setTexts(stack.name, { compose: a.data.compose });
  if (a.data.services) {
    const sel = store.get().selected;
    if (sel?.name === stack.name) store.set({ selected: { ...sel, services: a.data.services } });
  }
  return true;
}

export function Mounts({ stack, service, mounts }: { stack: StackDetail; service: string; mounts: Mount[] }) {
  const [adding, setAdding] = useState(false);
  const [offered, setOffered] = useState<Offered[]>([]);
  useEffect(() => {
    void offeredOptions().then(setOffered);
  }, []);
  const setOptions = async (m: Mount, options: string[]) => {
    await mountEdit(stack, { op: 'options', service, dest: m.dest, options }, 'sp.mnt.optionsFailed');
  };
  return (
    <div class="mounts">
      <h4>{t('sp.mnt.title')}</h4>
      <ul class="kv">
        {mounts.map((m) => (
          <li key={m.dest} class="mount-row" data-dest={m.dest}>
            <code class="clip">{m.source || m.name}</code> <span class="muted">→</span> <code>{m.dest}</code>
            {m.readOnly && <span class="tag-chip">{t('sp.mnt.ro')}</span>}
            {!!m.options?.length && <span class="muted small"> {m.options.join(',')}</span>}
            <span class="spacer" />
            <button
              class="link small"
              onClick={() => {
                const next = prompt(t('sp.mnt.optionsPrompt'), (m.options ?? []).join(','));
                if (next !== null) void setOptions(m, optionList(next));
              }}
            >
              {t('sp.mnt.options')}
            </button>
            <button class="link small danger-text" onClick={() => void mountEdit(stack, { op: 'remove', service, dest: m.dest }, 'sp.mnt.removeFailed')}>
              {t('sp.mnt.unmount')}
            </button>
          </li>
        ))}
        {mounts.length === 0 && <li class="muted">{t('sp.mnt.none')}</li>}
      </ul>
      <button class="small" onClick={() => setAdding(true)}>
        {t('sp.mnt.add')}
      </button>
      {adding && <AddMount stack={stack} service={service} offered={offered} onClose={() => setAdding(false)} />}
    </div>
  );
}

type Kind = 'bind' | 'volume' | 'remote' | 'set';

function AddMount({ stack, service, offered, onClose }: { stack: StackDetail; service: string; offered: Offered[]; onClose: () => void }) {
  const [kind, setKind] = useState<Kind>('bind');
  const [source, setSource] = useState('');
  const [dest, setDest] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [extra, setExtra] = useState('');
  const [browsing, setBrowsing] = useState(false);
  const [busy, setBusy] = useState(false);
  const options = [...picked.filter((o) => o !== 'ro'), ...optionList(extra)];
  const readOnly = picked.includes('ro');

  const add = async (k: 'bind' | 'volume', src: string, to: string) =>
    mountEdit(stack, { op: 'add', service, kind: k, source: src, dest: to, readOnly, options }, 'sp.mnt.addFailed');

  const submit = async () => {
    setBusy(true);
    const ok = await add(kind === 'volume' ? 'volume' : 'bind', source.trim(), dest.trim());
    setBusy(false);
    if (ok) onClose();
  };

  const addSet = async (set: FolderSet, folders: string[]) => {
    let to = dest.trim().replace(/\/+$/, '');
    if (!to) {
      to = setMountPath(set.name);
      toast(t('sp.mnt.setPath', set.name, to));
    }
    const subs = folders.length > 1 ? subfolderNames(folders) : [''];
    setBusy(true);
    for (let i = 0; i < folders.length; i++) {
      if (!(await add('bind', folders[i], subs[i] ? `${to}/${subs[i]}` : to))) break;
    }
    setBusy(false);
    onClose();
  };

  return (
    <Dialog title={t('sp.mnt.addTitle', service)} onClose={onClose}>
      <div class="form add-mount">
        <div class="segmented" role="radiogroup">
          {(['bind', 'volume', 'remote', 'set'] as Kind[]).map((k) => (
            <button key={k} type="button" role="radio" aria-checked={kind === k} class={kind === k ? 'on' : ''} onClick={() => setKind(k)}>
              {t('sp.mnt.kind.' + k)}
            </button>
          ))}
        </div>
        {kind === 'remote' ? (
          <RemoteFolderForm
            stack={stack.name}
            engine={stack.engine}
            onAdded={(volume) => {
              setKind('volume');
              setSource(volume);
            }}
          />
        ) : (
          <>
            {kind === 'bind' && (
              <label>
                {t('sp.mnt.hostFolder')}
                <div class="row">
                  <input class="mono" value={source} onInput={(e) => setSource((e.target as HTMLInputElement).value)} placeholder="/tank/media" />
                  <button type="button" onClick={() => setBrowsing(true)}>
                    {t('sp.mnt.browse')}
                  </button>
                </div>
              </label>
            )}
            {kind === 'volume' && (
              <label>
                {t('sp.mnt.volume')}
                <input class="mono" value={source} onInput={(e) => setSource((e.target as HTMLInputElement).value)} placeholder="media" />
              </label>
            )}
            {kind === 'set' && <FolderSetPicker stack={stack.name} base="/containers" onPick={(set, folders) => void addSet(set, folders)} />}
            <label>
              {t('sp.mnt.dest')}
              <input class="mono" value={dest} onInput={(e) => setDest((e.target as HTMLInputElement).value)} placeholder="/data" />
            </label>
            {offered.map((o) => (
              <label class="check" key={o.name} title={o.help}>
                <input
                  type="checkbox"
                  checked={picked.includes(o.name)}
                  onChange={(e) => setPicked((p) => ((e.target as HTMLInputElement).checked ? [...p, o.name] : p.filter((x) => x !== o.name)))}
                />
                {o.label}
              </label>
            ))}
            <label>
              {t('sp.mnt.more')}
              <input class="mono" value={extra} placeholder={t('sp.mnt.moreHint')} onInput={(e) => setExtra((e.target as HTMLInputElement).value)} />
            </label>
          </>
        )}
        <div class="dialog-buttons">
          <button onClick={onClose}>{t('dialog.cancel')}</button>
          {kind !== 'set' && kind !== 'remote' && (
            <button class="primary" disabled={busy || !source.trim() || !dest.trim()} onClick={() => void submit()}>
              {t('sp.mnt.addButton')}
            </button>
          )}
        </div>
      </div>
      {browsing && <FolderBrowser start={source || '/'} onPick={(p) => setSource(p)} onClose={() => setBrowsing(false)} />}
    </Dialog>
  );
}

// ---- networks

const blank = (network: string): Iface => ({ network, ip: '', ip6: '', mac: '' });

export function NetworkEditor({ stack, service, networks }: { stack: StackDetail; service: string; networks: string[] }) {
  const e = editOf(stack.name);
  if (!e?.nets) return null;
  const rows = e.nets[service] ?? [];
  const type = rows.length === 0 ? 'none' : rows.length === 1 && rows[0].network === 'host' ? 'host' : 'networks';
  const put = (next: Iface[]) => {
    const before = e.nets!;
    const after = { ...before, [service]: next };
    for (const [a, b] of lostLinks(before, after)) toast(t('sp.net.lostLink', a, b), 'error');
    setNets(stack.name, after);
  };
  const choices = [...new Set(['bridge', ...networks, ...rows.map((r) => r.network)])].filter((n) => n !== 'host' && n !== 'none');
  return (
    <div class="net-editor">
      <h4>{t('sp.net.title')}</h4>
      <label class="row">
        <span>{t('sp.net.type')}</span>
        <select
          value={type}
          onChange={(ev) => {
            const v = (ev.target as HTMLSelectElement).value;
            put(v === 'host' ? [blank('host')] : v === 'none' ? [] : [blank('bridge')]);
          }}
        >
          <option value="networks">{t('sp.net.networks')}</option>
          <option value="host">{t('sp.net.host')}</option>
          <option value="none">{t('sp.net.none')}</option>
        </select>
      </label>
      {type === 'host' && <p class="muted small">{t('sp.net.hostHint')}</p>}
      {type === 'none' && <p class="muted small">{t('sp.net.noneHint')}</p>}
      {type === 'networks' &&
        rows.map((r, i) => {
          const set = (patch: Partial<Iface>) => put(rows.map((x, j) => (j === i ? { ...x, ...patch } : x)));
          return (
            <div class="iface row" key={i} data-iface={i}>
              <select aria-label={t('sp.net.network')} value={r.network} onChange={(ev) => set({ network: (ev.target as HTMLSelectElement).value })}>
                {choices.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
              <input class="mono" aria-label={t('sp.net.ip')} placeholder={t('sp.net.ip')} value={r.ip} onInput={(ev) => set({ ip: (ev.target as HTMLInputElement).value })} />
              {/* The detail names no network's IPv6 range: the field shows where an address is set. */}
              {r.ip6 !== '' && (
                <input class="mono" aria-label={t('sp.net.ip6')} placeholder={t('sp.net.ip6')} value={r.ip6} onInput={(ev) => set({ ip6: (ev.target as HTMLInputElement).value })} />
              )}
              <input class="mono mac" aria-label={t('sp.net.mac')} placeholder={t('sp.net.mac')} value={r.mac} onInput={(ev) => set({ mac: (ev.target as HTMLInputElement).value })} />
              <button class="small" title={t('sp.net.genTitle')} onClick={() => set({ mac: randomMac() })}>
                {t('sp.net.gen')}
              </button>
              <button class="link small danger-text" aria-label={t('sp.net.remove')} onClick={() => put(rows.filter((_, j) => j !== i))}>
                ✕
              </button>
            </div>
          );
        })}
      {type === 'networks' && (
        <button class="small" onClick={() => put([...rows, blank(choices.find((c) => !rows.some((r) => r.network === c)) ?? 'bridge')])}>
          {t('sp.net.add')}
        </button>
      )}
    </div>
  );
}

// ---- the app's login

type Login = { user?: string; password?: string; note?: string; default?: boolean };

export function LoginCard({ name }: { name: string }) {
  const [login, setLogin] = useState<Login | null>(null);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    setLogin(null);
    void getJSON<Login>(stackPath(name, 'login')).then((a) => {
      if (a.status === 200 && a.data) setLogin(a.data);
    });
  }, [name]);
  if (!login) return null;
  const copy = (what: string, value: string) => {
    void navigator.clipboard?.writeText(value);
    toast(t('sp.login.copied', what), 'success', { timeout: 1500 });
  };
  return (
    <article class="card login-card">
      <h3>{t('sp.login.title')}</h3>
      <ul class="kv">
        {login.user && (
          <li>
            <span class="muted">{t('sp.login.user')}</span> <code>{login.user}</code>{' '}
            <button class="link small" onClick={() => copy(t('sp.login.user'), login.user!)}>
              {t('sp.login.copy')}
            </button>
          </li>
        )}
        {login.password && (
          <li>
            <span class="muted">{t('sp.login.password')}</span> <code>{shown ? login.password : '••••••••'}</code>{' '}
            <button class="link small" onClick={() => setShown(!shown)}>
              {shown ? t('sp.login.hide') : t('sp.login.show')}
            </button>{' '}
            <button class="link small" onClick={() => copy(t('sp.login.password'), login.password!)}>
              {t('sp.login.copy')}
            </button>
          </li>
        )}
      </ul>
      {login.note && <p class="muted small">{login.note}</p>}
      {login.default && <p class="warning-text small">{t('sp.login.default')}</p>}
    </article>
  );
}
