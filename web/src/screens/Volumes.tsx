import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { getJSON, request } from '../lib/api';
import { t } from '../lib/i18n';
import { answerMessage } from '../lib/ops';
import { when } from '../lib/time';
import { toast } from '../lib/toasts';
import {
  deleteURL,
  emptyVolume,
  splitVolumes,
  usableEngines,
  volumeBody,
  volumesURL,
  type Engines,
  type Volume,
  type VolumeForm,
} from '../lib/volumes';
import '../styles/host.css';

function failure(status: number, text: string): string {
  return status === 0 ? t('api.noAnswer') : answerMessage(text, status);
}

// Volumes: the chosen engine's volumes (anonymous ones folded away), with
// create for local, NFS and SMB volumes and delete (forced after a refusal).
export function Volumes() {
  const [engines, setEngines] = useState<string[] | null>(null);
  const [engine, setEngine] = useState('');
  const [list, setList] = useState<Volume[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [showAnon, setShowAnon] = useState(false);
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [forceable, setForceable] = useState<string | null>(null);

  async function load(which: string) {
    const a = await getJSON<Volume[]>(volumesURL(which));
    if (a.ok && Array.isArray(a.data)) {
      setList(a.data);
      setError(null);
    } else if (list === null || which !== engine) {
      setList(null);
      setError(failure(a.status, a.text));
    } else toast(t('volumes.loadFailed', failure(a.status, a.text)), 'error');
  }

  useEffect(() => {
    void (async () => {
      const a = await getJSON<Engines>('/api/engine');
      const names = a.ok ? usableEngines(a.data) : [];
      setEngines(names);
      const first = names[0] ?? '';
      setEngine(first);
      await load(first);
    })();
  }, []);

  async function remove(name: string, force: boolean) {
    setDeleting(name);
    const a = await request('DELETE', deleteURL(name, engine, force));
    setDeleting(null);
    if (a.ok) {
      toast(t('volumes.deleted', name), 'success');
      if (forceable === name) setForceable(null);
      void load(engine);
      return;
    }
    if (a.status === 409 && !force) setForceable(name);
    toast(a.status === 0 ? t('api.noAnswer') : answerMessage(a.text, a.status) || t('volumes.deleteFailed'), 'error');
  }

  if (error !== null && list === null) {
    return (
      <section class="screen empty-state" data-screen="volumes">
        <h1>{t('volumes.unavailable')}</h1>
        <p class="error-text">{error}</p>
        <button onClick={() => void load(engine)}>{t('dash.tryAgain')}</button>
      </section>
    );
  }
  if (list === null) {
    return (
      <section class="screen empty-state">
        <div class="spinner" aria-hidden="true" />
      </section>
    );
  }
  const { named, anonymous } = splitVolumes(list);
  return (
    <section class="screen host-screen" data-screen="volumes" data-loaded="1">
      <header class="screen-head">
        <h1>{t('nav.volumes')}</h1>
        <div class="row">
          {engines && engines.length > 1 && (
            <label class="inline">
              {t('volumes.engine')}
              <select
                value={engine}
                onChange={(e) => {
                  const v = (e.target as HTMLSelectElement).value;
                  setEngine(v);
                  setForceable(null);
                  void load(v);
                }}
              >
                {engines.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            </label>
          )}
          <button class="primary" onClick={() => setCreating(true)}>
            {t('volumes.create')}
          </button>
        </div>
      </header>
      {named.length === 0 && <p class="muted">{t('volumes.none')}</p>}
      <ul class="host-list">
        {named.map((v) => (
          <VolumeRow
            key={v.name}
            v={v}
            busy={deleting === v.name}
            forceable={forceable === v.name}
            onDelete={(force) => void remove(v.name, force)}
          />
        ))}
      </ul>
      {anonymous.length > 0 && (
        <div class="anon">
          <button class="link" aria-expanded={showAnon} onClick={() => setShowAnon(!showAnon)}>
            {showAnon ? t('volumes.hideAnon') : t('volumes.showAnon', anonymous.length, anonymous.length === 1 ? '' : 's')}
          </button>
          {showAnon && (
            <ul class="host-list">
              {anonymous.map((v) => (
                <VolumeRow
                  key={v.name}
                  v={v}
                  busy={deleting === v.name}
                  forceable={forceable === v.name}
                  onDelete={(force) => void remove(v.name, force)}
                />
              ))}
            </ul>
          )}
        </div>
      )}
      {creating && (
        <CreateVolume
          engine={engine}
          onClose={() => setCreating(false)}
          onCreated={(name) => {
            setCreating(false);
            toast(t('volumes.created', name), 'success');
            void load(engine);
          }}
        />
      )}
    </section>
  );
}

function VolumeRow({ v, busy, forceable, onDelete }: { v: Volume; busy: boolean; forceable: boolean; onDelete: (force: boolean) => void }) {
  const remote = v.kind && v.kind !== 'local' ? v.kind.toUpperCase() : '';
  const where = v.options?.device || v.options?.o || '';
  return (
    <li class="host-item card" data-volume={v.name}>
      <div class="host-item-main">
        <strong class="clip">{v.name}</strong>
        <div class="meta">
          <span>{v.driver}</span>
          {remote && <span class="chip">{remote}</span>}
          {remote && where && <code class="clip">{where}</code>}
          {v.mountpoint && !remote && <code class="clip muted">{v.mountpoint}</code>}
          {v.createdAt && <span class="muted">{when(v.createdAt)}</span>}
        </div>
        {v.usedBy && v.usedBy.length > 0 && <p class="note in-use">{t('volumes.inUse', v.usedBy.join(', '))}</p>}
      </div>
      <div class="actions">
        {forceable && (
          <button class="danger" title={t('volumes.forceTitle')} disabled={busy} onClick={() => onDelete(true)}>
            {t('volumes.force')}
          </button>
        )}
        <button disabled={busy} onClick={() => onDelete(false)}>
          {busy ? t('volumes.deleting') : t('volumes.delete')}
        </button>
      </div>
    </li>
  );
}

function CreateVolume({ engine, onClose, onCreated }: { engine: string; onClose: () => void; onCreated: (name: string) => void }) {
  const [f, setF] = useState<VolumeForm>(emptyVolume);
  const [refusal, setRefusal] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<VolumeForm>) => {
    setF({ ...f, ...patch });
    setRefusal('');
  };
  const text = (key: keyof VolumeForm, label: string, secret = false) => {
    const onInput = (e: Event) => set({ [key]: (e.target as HTMLInputElement).value });
    return (
      <label>
        {label}
        {secret ? (
          <input name={key} type="password" value={f[key] as string} autocomplete="new-password" onInput={onInput} />
        ) : (
          <input name={key} type="text" value={f[key] as string} autocomplete="off" onInput={onInput} />
        )}
      </label>
    );
  };

  async function submit(e: Event) {
    e.preventDefault();
    const made = volumeBody(f);
    if ('refusal' in made) {
      setRefusal(t(made.refusal));
      return;
    }
    setBusy(true);
    const a = await request('POST', volumesURL(engine), made.body);
    setBusy(false);
    if (a.ok) onCreated(String(made.body.name));
    else toast(a.status === 0 ? t('api.noAnswer') : a.text.trim() || t('volumes.createFailed'), 'error');
  }

  return (
    <Dialog title={t('volumes.createTitle')} onClose={onClose}>
      <form class="form" onSubmit={(e) => void submit(e)}>
        {text('name', t('volumes.name'))}
        <label>
          {t('volumes.kind')}
          <select name="kind" value={f.kind} onChange={(e) => set({ kind: (e.target as HTMLSelectElement).value as VolumeForm['kind'] })}>
            <option value="local">{t('volumes.local')}</option>
            <option value="nfs">NFS</option>
            <option value="smb">SMB</option>
          </select>
        </label>
        {f.kind !== 'local' && (
          <>
            {text('server', t('volumes.server'))}
            {text('path', f.kind === 'nfs' ? t('volumes.exportPath') : t('volumes.share'))}
            <label>
              <input type="checkbox" checked={f.readOnly} onChange={(e) => set({ readOnly: (e.target as HTMLInputElement).checked })} />
              {t('volumes.readOnly')}
            </label>
          </>
        )}
        {f.kind === 'smb' && (
          <>
            {text('user', t('volumes.user'))}
            {text('password', t('volumes.password'), true)}
            <p class="hint">{t('volumes.smbPasswordNote')}</p>
            <p class="hint">{t('volumes.smbOneNote')}</p>
          </>
        )}
        {refusal && <p class="error-text" role="alert">{refusal}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>
            {t('dialog.cancel')}
          </button>
          <button class="primary" type="submit" disabled={busy}>
            {busy ? t('volumes.creating') : t('volumes.createButton')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
