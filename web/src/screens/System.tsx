import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { getJSON, postJSON, request } from '../lib/api';
import {
  anyTicked,
  humanSize,
  offeredKinds,
  pruneBody,
  type DiskUsage,
  type Leftovers,
  type PruneFlags,
  type PruneReport,
} from '../lib/cleanup';
import { t } from '../lib/i18n';
import { answerMessage } from '../lib/ops';
import { toast } from '../lib/toasts';
import { Conditions, timeZone } from '../components/Conditions';
import type { Engines } from '../lib/volumes';
import { useAppState } from '../state/store';
import '../styles/host.css';

// System: the host report with the host conditions, and the storage panel
// (the engine's disk use and clean-up, and the app-data folders nothing uses
// any more).
export function System() {
  return (
    <section class="screen host-screen" data-screen="system">
      <h1>{t('nav.system')}</h1>
      <HostReport />
      <StoragePanel />
    </section>
  );
}

type Check = { id: string; name?: string; engine?: string; optional?: boolean; status: string; detail?: string };
type Report = { mode?: string; os?: string; checks?: Check[] };

function modeText(mode: string | undefined): string {
  if (mode === 'host') return t('host.modeHost');
  if (mode === 'container') return t('host.modeContainer');
  return t('host.modeUnknown');
}

function HostReport() {
  const s = useAppState();
  const [report, setReport] = useState<Report | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [engines, setEngines] = useState<Engines | null>(null);
  const [version, setVersion] = useState('');
  const [checking, setChecking] = useState(false);

  async function load() {
    setChecking(true);
    const [rep, eng, about] = await Promise.all([
      getJSON<Report>('/api/setup?tz=' + encodeURIComponent(timeZone())),
      getJSON<Engines>('/api/engine'),
      getJSON<{ version?: string }>('/api/about'),
    ]);
    setChecking(false);
    if (rep.ok && rep.data) {
      setReport(rep.data);
      setError(null);
    } else setError(failure(rep.status, rep.text));
    if (eng.ok && eng.data) setEngines(eng.data);
    if (about.ok && about.data?.version) setVersion(about.data.version);
  }
  useEffect(() => {
    void load();
  }, []);

  const failing = (report?.checks ?? []).filter((c) => c.status === 'fail' && !c.optional);
  return (
    <div class="host-report" data-loaded={report || error !== null ? '1' : undefined}>
      <header class="screen-head">
        <h2>{t('host.title')}</h2>
        <button disabled={checking} onClick={() => void load()}>
          {checking ? t('host.checking') : t('host.recheck')}
        </button>
      </header>
      <dl class="facts">
        <dt>{t('host.version')}</dt>
        <dd>{version || s.about.version || '—'}</dd>
        <dt>{t('host.defaultEngine')}</dt>
        <dd>{engines?.default || '—'}</dd>
        {report && (
          <>
            <dt>{t('host.mode')}</dt>
            <dd>{modeText(report.mode)}</dd>
            <dt>{t('host.checks')}</dt>
            <dd class={failing.length ? 'error-text' : ''}>
              {failing.length ? t('host.failing', failing.length, failing.length === 1 ? '' : 's') : t('host.passing')}
            </dd>
          </>
        )}
      </dl>
      {error !== null && (
        <div class="banner danger" role="alert">
          <strong>{t('host.unavailable')}</strong> <span>{error}</span>
        </div>
      )}
      {failing.length > 0 && (
        <ul class="failing-checks">
          {failing.map((c) => (
            <li key={c.id}>
              <strong>{c.name || c.id}</strong>
              {c.detail && <span class="muted"> — {c.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      <h2>{t('conditions.title')}</h2>
      <Conditions full />
      {s.conditions !== null && s.conditions.length === 0 && <p class="muted">{t('conditions.none')}</p>}
      {s.conditions === null && <p class="muted">{t('conditions.unavailable')}</p>}
    </div>
  );
}

function failure(status: number, text: string): string {
  return status === 0 ? t('api.noAnswer') : answerMessage(text, status);
}

function StoragePanel() {
  const [disk, setDisk] = useState<DiskUsage | null>(null);
  const [leftovers, setLeftovers] = useState<Leftovers | null>(null);
  const [ticked, setTicked] = useState<Partial<PruneFlags>>({});
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const [output, setOutput] = useState('');
  const [removing, setRemoving] = useState<string | null>(null);

  async function loadDisk() {
    const a = await getJSON<DiskUsage>('/api/maintenance/df');
    if (a.ok && a.data) setDisk(a.data);
    else toast(t('system.diskFailed', failure(a.status, a.text)), 'error');
  }
  async function loadLeftovers() {
    const a = await getJSON<Leftovers>('/api/maintenance/leftovers');
    if (a.ok && a.data) setLeftovers(a.data);
    else toast(t('system.leftoversFailed', failure(a.status, a.text)), 'error');
  }
  useEffect(() => {
    void loadDisk();
    void loadLeftovers();
  }, []);

  async function prune() {
    if (!disk) return;
    setConfirm(false);
    setBusy(true);
    const a = await postJSON<PruneReport>('/api/maintenance/prune', pruneBody(disk.engine, disk.capabilities, ticked));
    setBusy(false);
    if (a.ok && a.data) {
      setOutput(a.data.output);
      toast(a.data.reclaimed ? t('system.pruned', a.data.reclaimed) : t('system.prunedNothing'), 'success');
    } else {
      toast(t('system.pruneFailed', failure(a.status, a.text)), 'error');
    }
    void loadDisk();
    void loadLeftovers();
  }

  async function removeFolder(path: string) {
    setRemoving(null);
    const a = await request('POST', '/api/maintenance/leftovers', { path });
    if (a.ok) toast(t('system.folderRemoved', path), 'success');
    else toast(t('system.folderRemoveFailed', failure(a.status, a.text)), 'error');
    void loadLeftovers();
  }

  const kinds = offeredKinds(disk?.capabilities);
  const body = disk ? pruneBody(disk.engine, disk.capabilities, ticked) : null;
  return (
    <div class="storage-panel">
      <h2>{t('system.diskUse')}</h2>
      {disk && (
        <table class="disk-table">
          <thead>
            <tr>
              <th>{t('system.kind')}</th>
              <th>{t('system.inUse')}</th>
              <th>{t('system.size')}</th>
              <th>{t('system.reclaimableHead')}</th>
            </tr>
          </thead>
          <tbody>
            {disk.rows.map((r) => (
              <tr key={r.type}>
                <td>
                  {r.type}
                  {r.note && <p class="note">{r.note}</p>}
                </td>
                <td>{t('system.activeOfTotal', r.active, r.total)}</td>
                <td>{r.size}</td>
                <td>{t('system.reclaimable', r.reclaimable)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {kinds.length > 0 && (
        <fieldset class="prune-boxes">
          <legend>{t('system.cleanUp')}</legend>
          {kinds.map((k) => (
            <label key={k} class="check">
              <input
                type="checkbox"
                checked={Boolean(ticked[k])}
                onChange={(e) => setTicked({ ...ticked, [k]: (e.target as HTMLInputElement).checked })}
              />
              {t(`system.prune.${k}`)}
            </label>
          ))}
          {ticked.volumes && <p class="warning">{t('system.volumesWarning')}</p>}
          <button class="danger" disabled={busy || !body || !anyTicked(body)} onClick={() => setConfirm(true)}>
            {busy ? t('system.pruning') : t('system.pruneButton')}
          </button>
        </fieldset>
      )}
      {output && <pre class="prune-output">{output}</pre>}

      <h2>{t('system.leftovers')}</h2>
      {leftovers?.unchecked && leftovers.unchecked.length > 0 && (
        <p class="warning">{t('system.unchecked', leftovers.unchecked.join(', '))}</p>
      )}
      {leftovers && leftovers.folders.length === 0 && <p>{t('system.noLeftovers')}</p>}
      {leftovers && leftovers.folders.length > 0 && (
        <ul class="leftovers">
          {leftovers.folders.map((f) => (
            <li key={f.path}>
              <code>{f.path}</code> <span>{humanSize(f.bytes) + (f.more ? '+' : '')}</span>{' '}
              <button class="danger" onClick={() => setRemoving(f.path)}>
                {t('system.deleteForGood')}
              </button>
            </li>
          ))}
        </ul>
      )}

      {confirm && (
        <Dialog title={t('system.pruneTitle')} onClose={() => setConfirm(false)}>
          <p>{t('system.pruneConfirm')}</p>
          {ticked.volumes && <p class="warning">{t('system.volumesWarning')}</p>}
          <div class="dialog-buttons">
            <button onClick={() => setConfirm(false)}>{t('dialog.cancel')}</button>
            <button class="danger" onClick={() => void prune()}>
              {t('system.pruneButton')}
            </button>
          </div>
        </Dialog>
      )}
      {removing && (
        <Dialog title={t('system.deleteForGood')} onClose={() => setRemoving(null)}>
          <p>{t('system.deleteConfirm', removing)}</p>
          {leftovers?.unchecked && leftovers.unchecked.length > 0 && (
            <p class="warning">{t('system.unchecked', leftovers.unchecked.join(', '))}</p>
          )}
          <div class="dialog-buttons">
            <button onClick={() => setRemoving(null)}>{t('dialog.cancel')}</button>
            <button class="danger" onClick={() => void removeFolder(removing)}>
              {t('system.deleteForGood')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
