import { useEffect, useRef, useState } from 'preact/hooks';
import { getJSON, postJSON, request, type Answer } from '../lib/api';
import { t } from '../lib/i18n';
import { fixable, failing, orderChecks, presetFolders, PRESETS, runFix, withPresets, yourTurn, type Check, type FolderSet, type Report, type Verdict } from '../lib/setup';
import { toast } from '../lib/toasts';
import { store } from '../state/store';
import type { Catalog, SetupState } from './settings/CatalogsTab';
import { SetIcon } from '../components/SetIcon';
import { failure, loaded, Unavailable } from './settings/common';
import type { EnginesAnswer } from './settings/ExtensionsTab';
import '../styles/settings.css';

const STEPS = ['welcome', 'storage', 'catalog', 'running', 'tour'] as const;
type Step = (typeof STEPS)[number];

const timeZone = () => {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch {
    return '';
  }
};

// Finishing or skipping: setup is done, and the wizard does not open again.
async function finish(then = '') {
  const a = await postJSON('/api/setup/state', { done: true });
  if (!a.ok) toast(t('setup.doneFailed', failure(a)), 'error');
  store.set({ wizardOpen: false });
  if (then) location.hash = then;
  else if (location.hash === '#/setup') location.replace('#/stacks');
}

// The first-run setup wizard, over the current screen.
export function Setup() {
  const [step, setStep] = useState<Step>('welcome');
  // What the current step saves before the wizard moves on; false stays.
  const leave = useRef<(() => Promise<boolean>) | null>(null);
  const i = STEPS.indexOf(step);

  async function next() {
    if (leave.current && !(await leave.current())) return;
    leave.current = null;
    if (i === STEPS.length - 1) return void finish();
    setStep(STEPS[i + 1]);
  }

  return (
    <div class="setup-overlay">
      <div class="setup card" role="dialog" aria-modal="true" aria-label={t('setup.title')}>
        <header class="setup-head">
          <h1>{t('setup.title')}</h1>
          <ol class="setup-steps">
            {STEPS.map((s, n) => (
              <li key={s} class={n === i ? 'current' : n < i ? 'past' : ''}>
                {t(`setup.step.${s}`)}
              </li>
            ))}
          </ol>
        </header>
        <div class="setup-body">
          {step === 'welcome' && <Welcome leave={leave} />}
          {step === 'storage' && <StorageStep leave={leave} />}
          {step === 'catalog' && <CatalogStep />}
          {step === 'running' && <RunningStep />}
          {step === 'tour' && <Tour />}
        </div>
        <footer class="setup-foot">
          <button class="link" onClick={() => void finish()}>
            {t('setup.skip')}
          </button>
          <span class="spacer" />
          {i > 0 && (
            <button
              onClick={() => {
                leave.current = null;
                setStep(STEPS[i - 1]);
              }}
            >
              {t('setup.back')}
            </button>
          )}
          <button class="primary" onClick={() => void next()}>
            {i === STEPS.length - 1 ? t('setup.finish') : t('setup.continue')}
          </button>
        </footer>
      </div>
    </div>
  );
}

type Leave = { leave: { current: (() => Promise<boolean>) | null } };

// ---- Welcome: engines, host checks and their fixes

type FixRun = { id: string; name: string; output: string; verdict?: Verdict };

function Welcome({ leave }: Leave) {
  const [engines, setEngines] = useState<EnginesAnswer | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [def, setDef] = useState('');
  const [report, setReport] = useState<Report | null>(null);
  const [checkFailed, setCheckFailed] = useState<Answer<unknown> | null>(null);
  const [checking, setChecking] = useState(false);
  const [runs, setRuns] = useState<FixRun[]>([]);
  const [running, setRunning] = useState(-1);

  async function check(list: string[]) {
    if (list.length === 0) return;
    setChecking(true);
    const a = await getJSON<Report>(`/api/setup?engine=${encodeURIComponent(list.join(','))}&tz=${encodeURIComponent(timeZone())}`);
    setChecking(false);
    if (a.ok && a.data) {
      setReport({ ...a.data, checks: a.data.checks ?? [] });
      setCheckFailed(null);
    } else {
      setReport(null);
      setCheckFailed(a);
    }
  }
  useEffect(() => {
    void getJSON<EnginesAnswer>('/api/engine').then((a) => {
      const data = a.ok && a.data ? a.data : { engines: [] };
      setEngines(data);
      const all = data.engines ?? [];
      const usable = all.filter((e) => e.enabled || e.available).map((e) => e.name);
      const first = usable.length ? usable : all.slice(0, 1).map((e) => e.name);
      setChosen(first);
      setDef(data.default || first[0] || '');
      void check(first);
    });
  }, []);

  useEffect(() => {
    leave.current = async () => {
      // Without a list of engines (it did not load) there is nothing to pick.
      if (chosen.length === 0) return (engines?.engines?.length ?? 0) === 0;
      const current = engines?.default ?? '';
      const pick = chosen.includes(def) ? def : chosen[0];
      const registered = engines?.engines?.find((e) => e.name === pick)?.enabled;
      if (!pick || pick === current || !registered) return true;
      const a = await postJSON('/api/engine', { default: pick });
      if (!a.ok) {
        toast(t('setup.defaultFailed', failure(a)), 'error');
        return false;
      }
      return true;
    };
  }, [chosen, def, engines]);

  function toggle(name: string, on: boolean) {
    const next = (engines?.engines ?? []).map((e) => e.name).filter((n) => (n === name ? on : chosen.includes(n)));
    setChosen(next);
    setRuns([]);
    void check(next);
  }

  const ordered = report ? orderChecks(report.checks, chosen) : [];
  const toFix = ordered.filter(fixable);
  const theirs = ordered.filter(yourTurn);

  async function fixAll() {
    const list = toFix;
    const done: FixRun[] = list.map((c) => ({ id: c.id, name: c.name, output: '' }));
    setRuns(done);
    for (let n = 0; n < list.length; n++) {
      setRunning(n);
      const verdict = await runFix(list[n].id, timeZone(), (text) => {
        done[n] = { ...done[n], output: text };
        setRuns([...done]);
      });
      done[n] = { ...done[n], verdict };
      setRuns([...done]);
    }
    setRunning(-1);
    await check(chosen);
  }

  return (
    <div class="setup-welcome" data-screen="setup" data-loaded={loaded(report !== null || checkFailed !== null)}>
      <h2>{t('setup.welcome')}</h2>
      <p>{t('setup.pickEngines')}</p>
      <div class="row engine-picks">
        {(engines?.engines ?? []).map((e) => (
          <label key={e.name} class="check">
            <input type="checkbox" checked={chosen.includes(e.name)} onChange={(ev) => toggle(e.name, (ev.target as HTMLInputElement).checked)} />
            {e.name}
          </label>
        ))}
      </div>
      {engines && chosen.length === 0 && <p class="error-text">{t('setup.pickOne')}</p>}
      {chosen.length > 1 && (
        <label class="row">
          {t('setup.defaultEngine')}
          <select value={def} onChange={(e) => setDef((e.target as HTMLSelectElement).value)}>
            {chosen.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
      )}

      <h3>{t('setup.hostCheck')}</h3>
      {checking && !report && <p class="muted">{t('setup.checking')}</p>}
      {checkFailed && <Unavailable title={t('setup.checkUnavailable')} answer={checkFailed} />}
      {report && (
        <>
          <p class={ordered.some(failing) ? 'warning-text' : 'muted'}>
            {ordered.some(failing) ? t('setup.someFailing', ordered.filter(failing).length) : t('setup.allPassing')}
          </p>
          <ul class="setup-checks">
            {ordered.map((c) => (
              <CheckRow key={c.id} c={c} />
            ))}
          </ul>
        </>
      )}
      {toFix.length > 0 && running < 0 && (
        <button class="primary" onClick={() => void fixAll()}>
          {t('setup.fixAll', toFix.length)}
        </button>
      )}
      {running >= 0 && (
        <p class="row" role="status">
          <span class="spinner small" aria-hidden="true" />
          {t('setup.settingUp', running + 1, runs.length)}
        </p>
      )}
      {runs.length > 0 && (
        <ul class="setup-runs">
          {runs.map((r) => (
            <li key={r.id} class={r.verdict ? (r.verdict.ok ? 'fix-done' : 'fix-failed') : 'fix-running'} data-check={r.id}>
              <strong>{r.name}</strong>{' '}
              {r.verdict?.ok && <span class="success-text">{t('setup.fixed')}</span>}
              {r.verdict && !r.verdict.ok && <span class="error-text">{r.verdict.message}</span>}
              {r.output && (
                <details>
                  <summary>{t('setup.showOutput')}</summary>
                  <pre class="prune-output">{r.output}</pre>
                </details>
              )}
            </li>
          ))}
        </ul>
      )}
      {theirs.length > 0 && (
        <section class="your-turn">
          <h3>{t('setup.yourTurn', theirs.length)}</h3>
          <p class="hint">{t('setup.yourTurnHint')}</p>
          {theirs.map((c) => (
            <div key={c.id}>
              <strong>{c.name}</strong>
              <pre class="prune-output">{(c.commands ?? []).join('\n')}</pre>
            </div>
          ))}
          <button onClick={() => void check(chosen)}>{t('setup.doneCheckAgain')}</button>
        </section>
      )}
    </div>
  );
}

function CheckRow({ c }: { c: Check }) {
  const mark = c.status === 'ok' ? '✓' : c.status === 'fail' ? '✗' : c.status === 'warn' ? '!' : '?';
  return (
    <li class={`setup-check status-${c.status}`} data-check={c.id}>
      <span class="check-mark" aria-hidden="true">
        {mark}
      </span>
      <span class="grow">
        <strong>{c.name}</strong>
        {c.optional && <span class="muted small"> · {t('setup.optional')}</span>}
        {c.detail && <span class="hint"> — {c.detail}</span>}
        {failing(c) && c.installable && <span class="chip chip-busy">{t('setup.canFix')}</span>}
      </span>
    </li>
  );
}

// ---- Storage: where app data goes, and the homelab folder presets


function StorageStep({ leave }: Leave) {
  const [def, setDef] = useState('');
  const [location, setLocation] = useState('');
  const [homelab, setHomelab] = useState(true);
  const [folders, setFolders] = useState<Record<string, string>>({});
  const [sets, setSets] = useState<FolderSet[]>([]);
  const [kept, setKept] = useState<string[]>([]);
  // The fields wait for what is stored, so nothing typed is overwritten.
  const [ready, setReady] = useState(false);

  useEffect(() => {
    void Promise.all([
      getJSON<{ base?: string; default?: string; locations?: string[] }>('/api/settings/storage'),
      getJSON<{ sets?: FolderSet[] }>('/api/folder-sets'),
      getJSON<{ plugins?: { name: string; enabled: boolean }[] }>('/api/plugins'),
    ]).then(([st, fs, pl]) => {
      if (st.ok && st.data) {
        setDef(st.data.default || st.data.base || '');
        // Only locations the user set: the default alone is what an unset list reads as.
        const list = st.data.locations ?? [];
        setKept(list.length === 1 && list[0] === st.data.default ? [] : list);
      }
      const list = fs.ok ? (fs.data?.sets ?? []) : [];
      setSets(list);
      setFolders(presetFolders(list));
      const h = pl.ok ? pl.data?.plugins?.find((x) => x.name === 'homelab') : undefined;
      if (h) setHomelab(h.enabled);
      setReady(true);
    });
  }, []);

  useEffect(() => {
    leave.current = async () => {
      if (!ready) return true;
      const steps: [string, string, unknown][] = [];
      // The typed location becomes the first (the default); the others stay.
      const typed = location.trim();
      if (typed) steps.push(['POST', '/api/settings/storage', { locations: [typed, ...kept.filter((l) => l !== typed)] }]);
      steps.push(['POST', '/api/plugins', { name: 'homelab', enabled: homelab }]);
      if (homelab && Object.values(folders).some((f) => f.trim())) {
        steps.push(['PUT', '/api/folder-sets', { sets: withPresets(sets, folders) }]);
      }
      for (const [method, url, body] of steps) {
        const a = await request(method, url, body);
        if (!a.ok) {
          toast(t('settings.saveFailed', failure(a)), 'error');
          return false;
        }
      }
      return true;
    };
  }, [ready, location, homelab, folders, sets, kept]);

  return (
    <div class="setup-storage">
      <h2>{t('setup.storageTitle')}</h2>
      {!ready && <div class="spinner small" aria-hidden="true" />}
      {ready && (
        <>
          <label class="field wide">
            {t('setup.appData')}
            <input class="mono" value={location} placeholder={def} onInput={(e) => setLocation((e.target as HTMLInputElement).value)} />
            <span class="hint">{t('setup.appDataHint', def)}</span>
          </label>
          <label class="check">
            <input type="checkbox" checked={homelab} onChange={(e) => setHomelab((e.target as HTMLInputElement).checked)} />
            {t('setup.presets')}
          </label>
          {homelab && (
            <div class="preset-grid">
              {PRESETS.map((p) => (
                <label key={p} class="row">
                  <SetIcon name={p} />
                  <span class="preset-name">{t(`setup.preset.${p.toLowerCase()}`)}</span>
                  <input class="mono grow" aria-label={t(`setup.preset.${p.toLowerCase()}`)} placeholder={`/data/${p.toLowerCase()}`} value={folders[p] ?? ''} onInput={(e) => setFolders({ ...folders, [p]: (e.target as HTMLInputElement).value })} />
                </label>
              ))}
            </div>
          )}
        </>
      )}
    </div>
  );
}

// ---- Catalog: the catalogs the App Store shows

function CatalogStep() {
  const [list, setList] = useState<Catalog[] | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  const [state, setState] = useState<SetupState>({});
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const [busy, setBusy] = useState(false);

  async function load() {
    const a = await getJSON<Catalog[]>('/api/catalogs');
    if (a.ok && Array.isArray(a.data)) setList(a.data.filter((c) => !c.builtin));
    else setFailed(a);
  }
  useEffect(() => {
    void load();
    void getJSON<SetupState>('/api/setup/state').then((a) => a.ok && a.data && setState(a.data));
  }, []);

  async function add(n: string, u: string) {
    setBusy(true);
    const a = await postJSON<{ apps?: number; fetchError?: string }>('/api/catalogs', { name: n.trim(), url: u.trim() });
    setBusy(false);
    if (a.ok) {
      toast(t('setup.catalogAdded', a.data?.apps ?? 0), 'success');
      if (a.data?.fetchError) toast(t('settings.catalogs.fetchFailed', a.data.fetchError), 'error');
      setName('');
      setUrl('');
    } else toast(failure(a, t('settings.actionFailed')), 'error');
    await load();
  }
  async function remove(c: Catalog) {
    const a = await request('DELETE', '/api/catalogs/' + encodeURIComponent(c.id));
    if (!a.ok) toast(failure(a, t('settings.actionFailed')), 'error');
    await load();
  }
  const hasDefault = !state.defaultCatalog || (list ?? []).some((c) => c.url.replace(/\/+$/, '') === state.defaultCatalog!.replace(/\/+$/, ''));

  return (
    <div class="setup-catalog">
      <h2>{t('setup.catalogTitle')}</h2>
      {failed && <Unavailable title={t('settings.catalogs.unavailable')} answer={failed} />}
      {list && list.length === 0 && <p class="warning-text">{t('setup.noCatalog')}</p>}
      <ul class="catalog-list">
        {(list ?? []).map((c) => (
          <li key={c.id} class="catalog-row">
            <span class="grow">
              <strong>{c.name}</strong> <span class="count">{t('settings.catalogs.apps', c.apps ?? 0)}</span>
              <div class="hint mono clip">{c.url}</div>
            </span>
            <button class="danger" onClick={() => void remove(c)}>
              {t('settings.catalogs.remove')}
            </button>
          </li>
        ))}
      </ul>
      {list && !hasDefault && (
        <button disabled={busy} onClick={() => void add(state.defaultCatalogName || 'default', state.defaultCatalog!)}>
          {t('settings.catalogs.addDefault')}
        </button>
      )}
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void add(name, url);
        }}
      >
        <input aria-label={t('settings.catalogs.name')} placeholder={t('settings.catalogs.name')} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} required />
        <input class="mono grow" aria-label={t('settings.catalogs.url')} placeholder="https://" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} required />
        <button type="submit" disabled={busy}>
          {t('settings.catalogs.add')}
        </button>
      </form>
    </div>
  );
}

// ---- Already running: what runs here that no stack owns

type Adoptable = { id: string; name: string; engine?: string; state?: string; error?: string };

function RunningStep() {
  const [items, setItems] = useState<Adoptable[] | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  useEffect(() => {
    void getJSON<unknown>('/api/adopt').then((a) => {
      if (!a.ok) return setFailed(a);
      const data = a.data as { items?: Adoptable[]; containers?: Adoptable[] } | Adoptable[] | undefined;
      setItems(Array.isArray(data) ? data : (data?.items ?? data?.containers ?? []));
    });
  }, []);
  return (
    <div class="setup-running">
      <h2>{t('setup.runningTitle')}</h2>
      <p class="hint">{t('setup.runningHint')}</p>
      {failed && <Unavailable title={t('setup.adoptUnavailable')} answer={failed} />}
      {items && items.length === 0 && <p class="muted">{t('setup.nothingRunning')}</p>}
      {items && items.length > 0 && (
        <ul class="adopt-list">
          {items.map((x) => (
            <li key={x.id || x.name}>
              <strong>{x.name}</strong> <span class="muted">{[x.engine, x.state].filter(Boolean).join(' · ')}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// ---- How it works

function Tour() {
  return (
    <div class="setup-tour">
      <h2>{t('setup.tourTitle')}</h2>
      <dl class="tour">
        {(['store', 'stacks', 'volumes', 'settings'] as const).map((k) => (
          <div key={k}>
            <dt>{t(`setup.tour.${k}`)}</dt>
            <dd>{t(`setup.tour.${k}Text`)}</dd>
          </div>
        ))}
      </dl>
      <button class="primary" onClick={() => void finish('#/store')}>
        {t('setup.openStore')}
      </button>
    </div>
  );
}
