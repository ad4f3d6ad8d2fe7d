import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { FolderBrowser } from '../components/FolderBrowser';
import { FolderSetPicker } from '../components/FolderSetPicker';
import { getJSON, postJSON } from '../lib/api';
import type { AppEntry } from '../lib/appstore';
import { humanSize } from '../lib/cleanup';
import type { FolderSet } from '../lib/folders';
import { t } from '../lib/i18n';
import {
  applyPorts, engineRefuses, fallbackPlan, generateMac, installRequest, isBoolVar, missingField, portAsks, preselectChannel,
  readManifest, stackNameFor, validStackName, type AppSection, type Form, type Plan, type PortView, type VarDef,
} from '../lib/wizard';
import { runInstall } from '../state/install';
import { useAppState } from '../state/store';

type Engine = { name: string; enabled?: boolean; available?: boolean; default?: boolean; restartPolicies?: string[]; restartOnExit?: boolean };
type Network = { name: string; driver?: string; engine?: string };
type Versions = Record<string, { tag: string; version?: string }[]>;
type Size = { images?: { image: string; bytes?: number; local?: boolean; unknown?: boolean }[]; download?: number };

type Context = {
  appData: string;
  base: string;
  sets: FolderSet[];
  restart: { policy: string; retries: number };
  detail: number;
  engines: Engine[];
  defaultEngine: string;
  networks: Network[];
  defaultNetworks: Record<string, string>;
};

type Loaded = { ctx: Context; app: AppSection; plan: Plan; planned: boolean };

const RESTART_KEYS: Record<string, [string, string]> = {
  'unless-stopped': ['wizard.restartUnlessStopped', 'wizard.bootUnlessStopped'],
  always: ['wizard.restartAlways', 'wizard.bootAlways'],
  'on-failure': ['wizard.restartOnFailure', 'wizard.restartOnFailure'],
  no: ['wizard.restartNo', 'wizard.bootNo'],
};

async function loadContext(): Promise<Context> {
  const [storage, sets, restart, wizard, engine, networks, defNet] = await Promise.all([
    getJSON<{ base?: string; locations?: string[] }>('/api/settings/storage'),
    getJSON<{ sets?: FolderSet[] }>('/api/folder-sets'),
    getJSON<{ policy?: string; retries?: number; policies?: Record<string, { policy?: string; retries?: number }> }>('/api/settings/restart'),
    getJSON<{ detail?: number }>('/api/settings/wizard'),
    getJSON<{ engines?: Engine[]; default?: string }>('/api/engine'),
    getJSON<Network[] | { networks?: Network[] }>('/api/networks'),
    getJSON<{ forEngine?: Record<string, string> }>('/api/settings/network'),
  ]);
  const locations = (storage.data?.locations ?? []).filter(Boolean);
  const base = storage.data?.base || '/containers';
  const engines = (engine.data?.engines ?? []).filter((e) => e.enabled !== false && e.available !== false);
  const nets = Array.isArray(networks.data) ? networks.data : (networks.data?.networks ?? []);
  return {
    appData: locations[0] ?? base,
    base,
    sets: sets.data?.sets ?? [],
    restart: { policy: restart.data?.policy || 'unless-stopped', retries: restart.data?.retries || 5 },
    detail: wizard.data?.detail ?? 2,
    engines,
    defaultEngine: engine.data?.default || engines.find((e) => e.default)?.name || engines[0]?.name || '',
    networks: nets,
    defaultNetworks: defNet.data?.forEngine ?? {},
  };
}

function planURL(app: AppEntry, q: { catalog?: string; engine: string; appData: string; name: string }): string {
  const p = new URLSearchParams();
  if (q.catalog) p.set('catalog', q.catalog);
  if (q.engine) p.set('engine', q.engine);
  if (q.appData) p.set('appData', q.appData);
  if (q.name) p.set('name', q.name);
  return '/api/apps/' + encodeURIComponent(app.id) + '/plan?' + p.toString();
}

function manifestURL(app: AppEntry, catalog?: string): string {
  const src = (app.sources ?? []).find((s) => s.catalog === catalog);
  return src?.manifest_url || app.manifest_url || '/catalog/manifests/' + encodeURIComponent(app.id) + '.yaml';
}

// The main image's repository: the catalog's image, else the first
// service's, without a tag or digest.
function repository(app: AppEntry, manifest: string): string {
  let image = app.image || '';
  if (!image) image = /^\s+image:\s*["']?([^\s"']+)/m.exec(manifest)?.[1] ?? '';
  image = image.split('@')[0];
  const slash = image.lastIndexOf('/');
  const colon = image.lastIndexOf(':');
  return colon > slash ? image.slice(0, colon) : image;
}

async function loadAll(app: AppEntry, catalog: string | undefined, taken: string[]): Promise<Loaded | { error: string }> {
  const ctx = await loadContext();
  const name = stackNameFor(app.name || app.id, taken);
  const a = await getJSON<Plan>(planURL(app, { catalog, engine: ctx.defaultEngine, appData: ctx.appData, name }));
  if (a.ok && a.data?.manifest) {
    try {
      return { ctx, app: readManifest(a.data.manifest), plan: { ...a.data, name }, planned: true };
    } catch {
      // a plan whose manifest does not read: try the catalog's own text
    }
  }
  let text = '';
  try {
    const res = await fetch(manifestURL(app, catalog), { cache: 'no-store' });
    if (!res.ok) return { error: t('wizard.noManifest') };
    text = await res.text();
  } catch {
    return { error: t('wizard.noManifest') };
  }
  let section: AppSection;
  try {
    section = readManifest(text);
  } catch (e) {
    return { error: t('wizard.noManifest') + ': ' + (e instanceof Error ? e.message : String(e)) };
  }
  const plan = fallbackPlan(section, { name, appData: ctx.appData, engine: ctx.defaultEngine });
  plan.manifest = text;
  // A public address starts as this host at the app's web port.
  const port = /^\$\{(\w+)\}$/.exec(section.webPort)?.[1];
  const webPort = port ? (plan.values?.[port] ?? '') : section.webPort;
  for (const v of section.variables) {
    if (v.type === 'public_url' && !plan.values?.[v.name] && webPort) {
      plan.values![v.name] = `${section.webHttps ? 'https' : 'http'}://${location.hostname}:${webPort}`;
    }
  }
  // Without the daemon's plan the ports are checked here.
  const asks = portAsks(section.variables, plan.values ?? {}, text);
  if (asks.length) {
    const f = await getJSON<Record<string, PortView>>('/api/ports/free?ports=' + encodeURIComponent(asks.map((x) => x.key).join(',')));
    if (f.ok && f.data) {
      const r = applyPorts(asks, f.data);
      plan.values = { ...plan.values, ...r.values };
      plan.portNotes = r.notes;
    }
  }
  return { ctx, app: section, plan, planned: false };
}

function formFrom(l: Loaded, app: AppEntry): Form {
  const p = l.plan;
  const values = { ...(p.values ?? {}) };
  const paths: Record<string, string[]> = {};
  for (const v of l.app.variables) {
    if (v.type === 'path') paths[v.name] = p.paths?.[v.name]?.length ? [...p.paths[v.name]] : [values[v.name] ?? ''];
  }
  const interfaces: Form['interfaces'] = {};
  for (const [svc, rows] of Object.entries(p.interfaces ?? {})) interfaces[svc] = rows.map((r) => ({ network: r.network, ip: r.ip ?? '', mac: r.mac ?? '' }));
  const engine = p.engine || l.ctx.defaultEngine;
  return {
    name: p.name || stackNameFor(app.name || app.id, []),
    manifest: p.manifest ?? '',
    appId: app.id,
    engine,
    appData: p.appData || l.ctx.appData,
    tag: p.tag ?? '',
    values,
    paths,
    choices: { ...(p.choices ?? {}) },
    perService: Object.keys(interfaces).length > 0,
    network: p.network ?? l.ctx.defaultNetworks[engine] ?? '',
    ip: '',
    mac: '',
    interfaces,
    planned: p.networks?.length || (p.networkModes && Object.keys(p.networkModes).length) ? { networks: p.networks, networkModes: p.networkModes } : undefined,
    givenName: p.givenName ?? '',
    restart: p.restart?.policy ? { policy: p.restart.policy, retries: p.restart.retries || 5 } : { ...l.ctx.restart },
  };
}

export function InstallWizard({ app, catalog, installed, onClose }: { app: AppEntry; catalog?: string; installed: boolean; onClose: () => void }) {
  const s = useAppState();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState('');
  const [form, setForm] = useState<Form | null>(null);
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [versions, setVersions] = useState<Versions | null>(null);
  const [channel, setChannel] = useState('');
  const [version, setVersion] = useState('');
  const [custom, setCustom] = useState('');
  const [rolling, setRolling] = useState('');
  const [platformNote, setPlatformNote] = useState('');
  const [size, setSize] = useState<Size | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [nameIt, setNameIt] = useState(true);
  const [installing, setInstalling] = useState(false);
  const [refusal, setRefusal] = useState('');
  const [browse, setBrowse] = useState<{ name: string; index: number } | null>(null);
  const [fromSet, setFromSet] = useState<Record<string, string>>({});
  const taken = useMemo(() => (s.stacks ?? []).map((x) => x.name), [s.stacks]);

  useEffect(() => {
    let live = true;
    void loadAll(app, catalog, taken).then((l) => {
      if (!live) return;
      if ('error' in l) {
        setError(l.error);
        return;
      }
      setLoaded(l);
      setForm(formFrom(l, app));
      setNotes(l.plan.portNotes ?? {});
    });
    return () => {
      live = false;
    };
  }, [app.id, catalog]);

  // Channels and versions of the main image.
  const repo = useMemo(() => (loaded ? repository(app, loaded.plan.manifest ?? '') : ''), [loaded]);
  useEffect(() => {
    if (!repo || !loaded || loaded.app.klass === 'stack') return;
    void getJSON<Versions>('/api/registry/versions?image=' + encodeURIComponent(repo)).then((a) => {
      if (!a.ok || !a.data || typeof a.data !== 'object') return;
      const channels = Object.keys(a.data);
      if (channels.length === 0) return;
      setVersions(a.data);
      const planned = loaded.plan.tag ?? '';
      const pre = channels.includes(planned) ? planned : preselectChannel(channels, app.variants ?? [], app.default_variant);
      setChannel(pre);
      if (planned && !channels.includes(planned) && !Object.values(a.data).some((l) => l.some((v) => v.tag === planned))) setCustom(planned);
    });
  }, [repo]);
  useEffect(() => {
    setRolling('');
    if (!repo || !channel) return;
    void getJSON<{ version?: string }>('/api/registry/rolling?image=' + encodeURIComponent(repo) + '&train=' + encodeURIComponent(channel)).then(
      (a) => a.ok && setRolling(a.data?.version ?? ''),
    );
  }, [repo, channel]);

  const tag = custom.trim() || version || channel || form?.tag || '';
  useEffect(() => {
    setPlatformNote('');
    if (!repo || !tag) return;
    void getJSON<{ runsHere?: boolean; host?: string; platforms?: string[] }>(
      '/api/registry/platforms?image=' + encodeURIComponent(repo) + '&tag=' + encodeURIComponent(tag),
    ).then((a) => {
      if (a.ok && a.data && a.data.runsHere === false) setPlatformNote(t('wizard.noBuild', tag, a.data.host ?? '', (a.data.platforms ?? []).join(', ')));
    });
  }, [repo, tag]);

  const engine = loaded?.ctx.engines.find((e) => e.name === form?.engine);
  const namesOffered = !!loaded?.plan.givenName;
  const restartOffered = !!engine?.restartPolicies?.length;
  const request = useMemo(() => {
    if (!form || !loaded) return null;
    return installRequest({ ...form, tag, givenName: nameIt ? form.givenName : '' }, loaded.app, { namesOffered, restartOffered });
  }, [form, loaded, tag, nameIt]);

  // The download size, asked again a moment after the form changes.
  const sizeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const sizeAbsent = useRef(false);
  useEffect(() => {
    if (!request || sizeAbsent.current) return;
    if (sizeTimer.current) clearTimeout(sizeTimer.current);
    sizeTimer.current = setTimeout(() => {
      void postJSON<Size>('/api/apps/size', request).then((a) => {
        if (a.status === 501) sizeAbsent.current = true;
        setSize(a.ok && a.data ? a.data : null);
      });
    }, 400);
    return () => {
      if (sizeTimer.current) clearTimeout(sizeTimer.current);
    };
  }, [request]);

  if (error) {
    return (
      <Dialog title={t('wizard.title', app.name || app.id)} onClose={onClose}>
        <p class="error-text" role="alert">
          {error}
        </p>
        <div class="dialog-buttons">
          <button onClick={onClose}>{t('folders.cancel')}</button>
        </div>
      </Dialog>
    );
  }
  if (!loaded || !form) {
    return (
      <Dialog title={t('wizard.title', app.name || app.id)} onClose={onClose}>
        <div class="center pad">
          <div class="spinner" role="status" aria-label={t('root.loading')} />
        </div>
      </Dialog>
    );
  }

  const set = (patch: Partial<Form>) => setForm({ ...form, ...patch });
  const setValue = (name: string, value: string) => set({ values: { ...form.values, [name]: value } });
  const sec = loaded.app;
  const nameTaken = taken.includes(form.name.trim());
  const directorEngine = !!form.engine && form.engine !== 'podman';
  const refusesEngine = engineRefuses(sec, form.choices, directorEngine);
  const missing = nameTaken ? t('wizard.nameTaken', form.name.trim()) : missingField(form, sec);
  const needsConfirm = sec.capabilities.length > 0 && !confirmed;
  const blocked = !!missing || refusesEngine || needsConfirm || installing;

  async function checkPort(v: VarDef, raw: string) {
    const asks = portAsks([v], { [v.name]: raw }, form!.manifest);
    const next = { ...notes };
    delete next[v.name];
    if (asks.length) {
      const a = await getJSON<Record<string, PortView>>('/api/ports/free?ports=' + encodeURIComponent(asks[0].key));
      if (a.ok && a.data) Object.assign(next, applyPorts(asks, a.data, false).notes);
    }
    setNotes(next);
  }

  async function install() {
    if (!request || blocked) return;
    setInstalling(true);
    setRefusal('');
    const answer = await runInstall(request, form!.name.trim());
    if ('refused' in answer) {
      setInstalling(false);
      setRefusal(answer.refused);
      return;
    }
    onClose();
  }

  const visible = sec.variables.filter((v) => !v.advanced);
  const advanced = sec.variables.filter((v) => v.advanced);
  const channels = versions ? Object.keys(versions) : [];
  const networkChoices = ['', 'bridge', 'host', 'none', ...loaded.ctx.networks.map((n) => n.name).filter((n) => !['bridge', 'host', 'none'].includes(n))];
  const onLan = loaded.ctx.networks.find((n) => n.name === form.network && (n.driver === 'epair' || n.driver === 'macvlan'));

  const field = (v: VarDef) => (
    <VarField
      key={v.name}
      v={v}
      form={form}
      note={notes[v.name]}
      setFrom={fromSet[v.name] ?? loaded.plan.defaultedFrom?.[v.name]}
      sets={loaded.ctx.sets}
      base={loaded.ctx.base}
      onValue={(x) => setValue(v.name, x)}
      onPaths={(list, set_) => {
        setFromSet({ ...fromSet, [v.name]: set_ ?? '' });
        set({ paths: { ...form.paths, [v.name]: list }, values: { ...form.values, [v.name]: list[0] ?? '' } });
      }}
      onBrowse={(index) => setBrowse({ name: v.name, index })}
      onPortDone={(x) => void checkPort(v, x)}
    />
  );

  return (
    <Dialog title={t('wizard.title', app.name || app.id)} onClose={() => !installing && onClose()}>
      <form
        class="wizard"
        onSubmit={(e) => {
          e.preventDefault();
          void install();
        }}
      >
        {!loaded.planned && <p class="hint">{t('wizard.fromManifest')}</p>}
        <label>
          {t('wizard.name')}
          <input name="stack-name" value={form.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} aria-invalid={!validStackName(form.name) || nameTaken} />
          <span class="hint">{t('wizard.nameRule')}</span>
        </label>
        {installed && <p class="banner info">{t('wizard.anotherCopy')}</p>}

        {loaded.ctx.engines.length > 1 && (
          <label>
            {t('wizard.engine')}
            <select
              value={form.engine}
              onChange={(e) => {
                const name = (e.target as HTMLSelectElement).value;
                // A restart policy the new engine does not offer falls back to its first.
                const policies = loaded.ctx.engines.find((x) => x.name === name)?.restartPolicies ?? [];
                const restart = form.restart && policies.length && !policies.includes(form.restart.policy) ? { ...form.restart, policy: policies[0] } : form.restart;
                set({ engine: name, restart, network: loaded.ctx.defaultNetworks[name] ?? '' });
              }}
            >
              {loaded.ctx.engines.map((en) => (
                <option key={en.name} value={en.name}>
                  {en.name}
                </option>
              ))}
            </select>
            <span class="hint">{t('wizard.engineHint')}</span>
          </label>
        )}
        {refusesEngine && <p class="error-text">{t('wizard.noAppjailForm')}</p>}

        {channels.length > 0 && (
          <fieldset class="wizard-group">
            <legend>{t('wizard.version')}</legend>
            <div class="row">
              <label>
                {t('wizard.channel')}
                <select
                  value={channel}
                  onChange={(e) => {
                    setChannel((e.target as HTMLSelectElement).value);
                    setVersion('');
                  }}
                >
                  {channels.map((c) => (
                    <option key={c} value={c}>
                      {c}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                {t('wizard.versionPick')}
                <select value={version} onChange={(e) => setVersion((e.target as HTMLSelectElement).value)}>
                  <option value="">{rolling ? t('wizard.rollingAt', rolling) : t('wizard.rolling')}</option>
                  {(versions?.[channel] ?? []).map((x) => (
                    <option key={x.tag} value={x.tag}>
                      {x.version && x.version !== x.tag ? `${x.version} (${x.tag})` : x.tag}
                    </option>
                  ))}
                </select>
              </label>
            </div>
          </fieldset>
        )}
        {sec.klass !== 'stack' && (
          <label>
            {t('wizard.customTag')}
            <input name="tag" class="mono" value={custom} placeholder={form.tag} onInput={(e) => setCustom((e.target as HTMLInputElement).value)} />
          </label>
        )}
        {platformNote && <p class="warning-text">{platformNote}</p>}

        {sec.choices.map((c) => {
          const value = form.choices[c.id] || c.default;
          const onOff = c.kind === 'part' && c.options.length === 2 && c.options.every((o) => o.id === 'on' || o.id === 'off');
          const pick = (id: string) => set({ choices: { ...form.choices, [c.id]: id } });
          if (onOff) {
            return (
              <label key={c.id}>
                <input type="checkbox" checked={value === 'on'} onChange={(e) => pick((e.target as HTMLInputElement).checked ? 'on' : 'off')} />
                {c.label || c.id}
              </label>
            );
          }
          return (
            <label key={c.id}>
              {c.label || c.id}
              <select value={value} onChange={(e) => pick((e.target as HTMLSelectElement).value)}>
                {c.options.map((o) => (
                  <option key={o.id} value={o.id}>
                    {o.label}
                  </option>
                ))}
              </select>
              {c.doc && <span class="hint">{c.doc}</span>}
            </label>
          );
        })}

        {visible.map(field)}

        <fieldset class="wizard-group">
          <legend>{t('wizard.networking')}</legend>
          {sec.hostNetwork && <p class="hint">{t('wizard.expectsHost')}</p>}
          {Object.keys(form.interfaces).length > 0 && (
            <label>
              <input type="checkbox" checked={form.perService} onChange={(e) => set({ perService: (e.target as HTMLInputElement).checked })} />
              {t('wizard.perService')}
            </label>
          )}
          {!form.perService && (
            <div class="row">
              <label>
                {t('wizard.network')}
                <select value={form.network} onChange={(e) => set({ network: (e.target as HTMLSelectElement).value })}>
                  {networkChoices.map((n) => (
                    <option key={n} value={n}>
                      {n || t('wizard.defaultNetwork')}
                    </option>
                  ))}
                </select>
              </label>
              {form.network && !['bridge', 'host', 'none'].includes(form.network) && (
                <>
                  <label>
                    {onLan ? t('wizard.ipRequired') : t('wizard.ipOptional')}
                    <input class="mono" value={form.ip} onInput={(e) => set({ ip: (e.target as HTMLInputElement).value })} />
                  </label>
                  <label>
                    MAC
                    <span class="row">
                      <input class="mono" value={form.mac} onInput={(e) => set({ mac: (e.target as HTMLInputElement).value })} />
                      <button type="button" title={t('wizard.genMac')} onClick={() => set({ mac: generateMac() })}>
                        {t('wizard.gen')}
                      </button>
                    </span>
                  </label>
                </>
              )}
            </div>
          )}
          {form.perService &&
            Object.entries(form.interfaces).map(([svc, rows]) => (
              <div key={svc} class="wizard-service">
                <strong>{svc}</strong>
                {rows.map((r, i) => {
                  const setRow = (patch: Partial<typeof r>) =>
                    set({ planned: undefined, interfaces: { ...form.interfaces, [svc]: rows.map((x, j) => (j === i ? { ...x, ...patch } : x)) } });
                  return (
                    <div class="row" key={i}>
                      <select aria-label={t('wizard.network')} value={r.network} onChange={(e) => setRow({ network: (e.target as HTMLSelectElement).value })}>
                        {networkChoices.filter(Boolean).concat(rows.some((x) => x.network === 'private') ? ['private'] : []).map((n) => (
                          <option key={n} value={n}>
                            {n}
                          </option>
                        ))}
                      </select>
                      {!['host', 'none', 'bridge', 'private'].includes(r.network) && (
                        <>
                          <input class="mono" aria-label="IPv4" placeholder="IPv4" value={r.ip} onInput={(e) => setRow({ ip: (e.target as HTMLInputElement).value })} />
                          <input class="mono" aria-label="MAC" placeholder="MAC" value={r.mac} onInput={(e) => setRow({ mac: (e.target as HTMLInputElement).value })} />
                          <button type="button" title={t('wizard.genMac')} onClick={() => setRow({ mac: generateMac() })}>
                            {t('wizard.gen')}
                          </button>
                        </>
                      )}
                    </div>
                  );
                })}
              </div>
            ))}
        </fieldset>

        {namesOffered && (
          <div class="wizard-group">
            <label>
              <input type="checkbox" checked={nameIt} onChange={(e) => setNameIt((e.target as HTMLInputElement).checked)} />
              {t('wizard.giveName')}
            </label>
            {nameIt && (
              <label>
                {t('wizard.openAt')}
                <input value={form.givenName} onInput={(e) => set({ givenName: (e.target as HTMLInputElement).value })} />
              </label>
            )}
          </div>
        )}

        {restartOffered && form.restart && (
          <div class="row">
            <label>
              {engine?.restartOnExit === false ? t('wizard.atBoot') : t('wizard.restart')}
              <select value={form.restart.policy} onChange={(e) => set({ restart: { ...form.restart!, policy: (e.target as HTMLSelectElement).value } })}>
                {engine!.restartPolicies!.map((p) => (
                  <option key={p} value={p}>
                    {RESTART_KEYS[p] ? t(RESTART_KEYS[p][engine?.restartOnExit === false ? 1 : 0]) : p}
                  </option>
                ))}
              </select>
            </label>
            {form.restart.policy === 'on-failure' && (
              <label>
                {t('wizard.retries')}
                <input
                  type="number"
                  min={1}
                  max={100}
                  value={form.restart.retries}
                  onInput={(e) => set({ restart: { ...form.restart!, retries: Math.min(100, Math.max(1, Math.round(Number((e.target as HTMLInputElement).value) || 5))) } })}
                />
              </label>
            )}
          </div>
        )}

        {advanced.length > 0 && (
          <details class="wizard-group" open={loaded.ctx.detail >= 3}>
            <summary>{t('wizard.advanced')}</summary>
            {advanced.map(field)}
          </details>
        )}

        {sec.capabilities.length > 0 && (
          <div class="banner wizard-caps">
            <label>
              <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed((e.target as HTMLInputElement).checked)} />
              {t('wizard.confirmCaps')}
            </label>
            <code>{sec.capabilities.join(', ')}</code>
          </div>
        )}

        {size && <SizeLine size={size} />}
        {refusal && (
          <p class="error-text wizard-refusal" role="alert">
            {refusal}
          </p>
        )}
        {!refusal && missing && <p class="hint wizard-missing">{missing}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose} disabled={installing}>
            {t('folders.cancel')}
          </button>
          <button type="submit" class="primary" disabled={blocked}>
            {installing ? t('wizard.installing') : t('wizard.install')}
          </button>
        </div>
      </form>
      {browse && (
        <FolderBrowser
          start={(form.paths[browse.name] ?? [])[browse.index] || form.appData}
          onClose={() => setBrowse(null)}
          onPick={(path) => {
            const list = [...(form.paths[browse.name] ?? [])];
            list[browse.index] = path;
            set({ paths: { ...form.paths, [browse.name]: list }, values: { ...form.values, [browse.name]: list[0] ?? '' } });
          }}
        />
      )}
    </Dialog>
  );
}

function SizeLine({ size }: { size: Size }) {
  const images = size.images ?? [];
  const local = images.filter((i) => i.local).length;
  const unknown = images.filter((i) => i.unknown).length;
  return (
    <p class="hint wizard-size" title={t('wizard.sizeHint')}>
      {t('wizard.download', humanSize(size.download ?? 0))}
      {local > 0 && ' · ' + t('wizard.sizeLocal', local)}
      {unknown > 0 && ' · ' + t('wizard.sizeUnknown', unknown)}
    </p>
  );
}

type VarFieldProps = {
  v: VarDef;
  form: Form;
  note?: string;
  setFrom?: string;
  sets: FolderSet[];
  base: string;
  onValue: (value: string) => void;
  // set: the folder set the folders came from, when they did.
  onPaths: (list: string[], set?: string) => void;
  onBrowse: (index: number) => void;
  onPortDone: (value: string) => void;
};

function VarField({ v, form, note, setFrom, sets, base, onValue, onPaths, onBrowse, onPortDone }: VarFieldProps) {
  const label = v.label || v.name;
  const value = form.values[v.name] ?? '';
  const input = (e: Event) => onValue((e.target as HTMLInputElement).value);
  if (v.type === 'path') {
    const list = form.paths[v.name]?.length ? form.paths[v.name] : [''];
    return (
      <fieldset class="wizard-group" data-var={v.name}>
        <legend>{label}</legend>
        {list.map((p, i) => (
          <div class="row" key={i}>
            <input
              class="mono wizard-path"
              aria-label={label}
              value={p}
              onInput={(e) => onPaths(list.map((x, j) => (j === i ? (e.target as HTMLInputElement).value : x)))}
            />
            <button type="button" onClick={() => onBrowse(i)}>
              {t('wizard.browse')}
            </button>
            {list.length > 1 && (
              <button type="button" class="icon" aria-label={t('wizard.removeFolder')} onClick={() => onPaths(list.filter((_, j) => j !== i))}>
                ×
              </button>
            )}
          </div>
        ))}
        <div class="row">
          <button type="button" class="link" onClick={() => onPaths([...list, ''])}>
            {t('wizard.addFolder')}
          </button>
        </div>
        {list.length > 1 && <p class="hint">{t('wizard.severalFolders')}</p>}
        {setFrom && <p class="hint">{t('wizard.fromSet', setFrom)}</p>}
        <FolderSetPicker sets={sets} stack={form.name.trim()} base={base} onPick={(picked, folders) => onPaths(folders, picked.name)} />
      </fieldset>
    );
  }
  if (isBoolVar(v)) {
    const on = v.on || 'true';
    const off = v.off || 'false';
    return (
      <label data-var={v.name}>
        <input type="checkbox" checked={value.toLowerCase() === on.toLowerCase()} onChange={(e) => onValue((e.target as HTMLInputElement).checked ? on : off)} />
        {label}
      </label>
    );
  }
  if (v.type === 'choice' && v.options.length) {
    return (
      <label data-var={v.name}>
        {label}
        <select value={value} onChange={input}>
          {v.optional && <option value="" />}
          {v.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
    );
  }
  if (v.type === 'secret') {
    const made = !v.optional && v.generate;
    return (
      <label data-var={v.name}>
        {label}
        <input type="password" autoComplete="new-password" value={value} onInput={input} placeholder={made ? t('wizard.madeUp') : ''} />
      </label>
    );
  }
  return (
    <label data-var={v.name}>
      {label}
      {v.type === 'port' || v.type === 'int' ? (
        <input
          class="mono"
          type="number"
          min={v.type === 'port' ? 1 : v.min}
          max={v.type === 'port' ? 65535 : v.max}
          value={value}
          onInput={input}
          onChange={v.type === 'port' ? (e) => onPortDone((e.target as HTMLInputElement).value) : undefined}
        />
      ) : (
        <input type="text" value={value} onInput={input} />
      )}
      {note && <span class="warning-text small port-note">{note}</span>}
    </label>
  );
}
