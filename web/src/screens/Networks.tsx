import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { getJSON, request } from '../lib/api';
import { t } from '../lib/i18n';
import {
  addressSources,
  createBody,
  emptyForm,
  networkEngine,
  proposedName,
  proposedRange,
  type CreateForm,
  type Kinds,
  type Network,
  type NetworkKind,
  type NetworkParent,
  type ParentSetup,
} from '../lib/networks';
import { answerMessage } from '../lib/ops';
import { toast } from '../lib/toasts';
import { usableEngines, type Engines } from '../lib/volumes';
import '../styles/host.css';

function failure(status: number, text: string, fallback = ''): string {
  if (status === 0) return t('api.noAnswer');
  return text.trim() ? answerMessage(text, status) : fallback || `HTTP ${status}`;
}

const q = (engine: string | undefined) => (engine ? '?engine=' + encodeURIComponent(engine) : '');

type Data = {
  networks: Network[];
  defaults: Record<string, string>;
  kinds: Kinds;
  parents: NetworkParent[];
  engines: string[];
};

// Networks: every engine's networks with the default network of each engine,
// IPv6 segments added and removed, delete, and the create dialog that asks
// what the chosen kind needs.
export function Networks() {
  const [data, setData] = useState<Data | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<Network | null>(null);
  const [ipv6For, setIpv6For] = useState<string | null>(null);

  async function load() {
    const [nets, defs, kinds, parents, engines] = await Promise.all([
      getJSON<Network[]>('/api/networks'),
      getJSON<{ forEngine?: Record<string, string> }>('/api/settings/network'),
      getJSON<Kinds>('/api/networks/kinds'),
      getJSON<NetworkParent[]>('/api/networks/parents'),
      getJSON<Engines>('/api/engine'),
    ]);
    if (!nets.ok || !Array.isArray(nets.data)) {
      if (data === null) setError(failure(nets.status, nets.text));
      else toast(t('networks.loadFailed', failure(nets.status, nets.text)), 'error');
      return;
    }
    setError(null);
    setData({
      networks: nets.data,
      defaults: (defs.ok && defs.data?.forEngine) || {},
      kinds: kinds.ok && kinds.data && Array.isArray(kinds.data.kinds) ? kinds.data : { kinds: [], note: '', canRemove: true },
      parents: parents.ok && Array.isArray(parents.data) ? parents.data : [],
      engines: engines.ok ? usableEngines(engines.data) : [],
    });
  }
  useEffect(() => {
    void load();
  }, []);

  async function setDefault(network: string, engine: string) {
    const a = await request('POST', '/api/settings/network', { network, engine });
    if (a.ok) toast(network ? t('networks.defaultSet', network, engine) : t('networks.defaultCleared', engine), 'success');
    else toast(failure(a.status, a.text, t('networks.defaultFailed')), 'error');
    void load();
  }

  async function remove(n: Network) {
    setDeleting(null);
    const a = await request('DELETE', '/api/networks/' + encodeURIComponent(n.name) + q(networkEngine(n)));
    if (a.ok) toast(t('networks.deleted', n.name), 'success');
    else toast(failure(a.status, a.text, t('networks.deleteFailed')), 'error');
    void load();
  }

  async function removeIPv6(n: Network) {
    const a = await request('PUT', '/api/networks/' + encodeURIComponent(n.name), { subnet6: '' });
    if (a.ok) toast(t('networks.ipv6Removed', n.name), 'success');
    else toast(failure(a.status, a.text, t('networks.ipv6Failed')), 'error');
    void load();
  }

  if (error !== null) {
    return (
      <section class="screen empty-state" data-screen="networks" data-loaded="1">
        <h1>{t('networks.failed')}</h1>
        <p class="error-text">{error}</p>
        <button onClick={() => void load()}>{t('dash.tryAgain')}</button>
      </section>
    );
  }
  if (data === null) {
    return (
      <section class="screen empty-state">
        <div class="spinner" aria-hidden="true" />
      </section>
    );
  }
  const defaultsOf = (name: string) => Object.entries(data.defaults).filter(([, v]) => v === name).map(([e]) => e);
  return (
    <section class="screen host-screen" data-screen="networks" data-loaded="1">
      <header class="screen-head">
        <h1>{t('nav.networks')}</h1>
        <button class="primary" disabled={data.kinds.kinds.length === 0} onClick={() => setCreating(true)}>
          {t('networks.create')}
        </button>
      </header>
      {data.kinds.note && <p class="muted">{data.kinds.note}</p>}
      {data.engines.length > 0 && (
        <p class="muted defaults-line">
          {data.engines.map((e) => t('networks.defaultOf', e, data.defaults[e] || t('networks.noDefault'))).join(' · ')}
        </p>
      )}
      {data.networks.length === 0 && <p class="muted">{t('networks.none')}</p>}
      <ul class="host-list">
        {data.networks.map((n) => {
          const defaults = defaultsOf(n.name);
          const engines = n.engines?.length ? n.engines : data.engines;
          return (
            <li key={n.name} class="host-item card" data-network={n.name}>
              <div class="host-item-main">
                <div class="row">
                  <strong>{n.name}</strong>
                  <span class="chip">{n.driver}</span>
                  {n.addressSource && <span class="chip">{t(`networks.source.${n.addressSource}`)}</span>}
                  {defaults.map((e) => (
                    <span key={e} class="chip chip-running">
                      {t('networks.defaultFor', e)}
                    </span>
                  ))}
                </div>
                <div class="meta">
                  {n.subnet && <code>{n.subnet}</code>}
                  {n.gateway && <span>{t('networks.via', n.gateway)}</span>}
                  {n.subnet6 && <code>{n.subnet6}</code>}
                  {n.gateway6 && <span>{t('networks.via', n.gateway6)}</span>}
                  {n.bridge && <span>{t('networks.onBridge', n.bridge)}</span>}
                  {n.engines && n.engines.length > 0 && <span class="muted">{n.engines.join(', ')}</span>}
                </div>
                {n.usedBy && n.usedBy.length > 0 && <p class="note">{t('networks.usedBy', n.usedBy.join(', '))}</p>}
                {n.private && <p class="note">{n.ownedBy ? t('networks.privateOf', n.ownedBy) : t('networks.leftover')}</p>}
                {n.wireWarning && <p class="warning-text">{n.wireWarning}</p>}
                {n.problem && <p class="error-text">{n.problem}</p>}
                {ipv6For === n.name && (
                  <IPv6Form
                    network={n}
                    onDone={() => {
                      setIpv6For(null);
                      void load();
                    }}
                  />
                )}
              </div>
              <div class="actions">
                {!n.private &&
                  engines
                    .filter((e) => data.defaults[e] !== n.name)
                    .map((e) => (
                      <button key={e} onClick={() => void setDefault(n.name, e)}>
                        {t('networks.makeDefault', e)}
                      </button>
                    ))}
                {defaults.map((e) => (
                  <button key={e} class="link" onClick={() => void setDefault('', e)}>
                    {t('networks.clearDefault', e)}
                  </button>
                ))}
                {n.subnet6 ? (
                  <button onClick={() => void removeIPv6(n)}>{t('networks.removeIPv6')}</button>
                ) : (
                  <button onClick={() => setIpv6For(ipv6For === n.name ? null : n.name)}>{t('networks.addIPv6')}</button>
                )}
                {data.kinds.canRemove && (
                  <button class="danger" onClick={() => setDeleting(n)}>
                    {t('networks.delete')}
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {deleting && (
        <Dialog title={t('networks.deleteTitle', deleting.name)} onClose={() => setDeleting(null)}>
          <p>{t('networks.deleteConfirm', deleting.name)}</p>
          <div class="dialog-buttons">
            <button onClick={() => setDeleting(null)}>{t('dialog.cancel')}</button>
            <button class="danger" onClick={() => void remove(deleting)}>
              {t('networks.delete')}
            </button>
          </div>
        </Dialog>
      )}
      {creating && (
        <CreateNetwork
          data={data}
          onClose={() => setCreating(false)}
          onCreated={(name) => {
            setCreating(false);
            toast(t('networks.created', name), 'success');
            void load();
          }}
        />
      )}
    </section>
  );
}

function IPv6Form({ network, onDone }: { network: Network; onDone: () => void }) {
  const [subnet6, setSubnet6] = useState('');
  const [gateway6, setGateway6] = useState('');
  async function submit(e: Event) {
    e.preventDefault();
    const body: Record<string, string> = { subnet6: subnet6.trim() };
    if (gateway6.trim()) body.gateway6 = gateway6.trim();
    const a = await request('PUT', '/api/networks/' + encodeURIComponent(network.name), body);
    if (a.ok) {
      toast(t('networks.ipv6Added', network.name), 'success');
      onDone();
    } else toast(failure(a.status, a.text, t('networks.ipv6Failed')), 'error');
  }
  return (
    <form class="row ipv6-form" onSubmit={(e) => void submit(e)}>
      <label>
        {t('networks.subnet6')}
        <input name="subnet6" value={subnet6} placeholder="fd00:10::/64" onInput={(e) => setSubnet6((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t('networks.gateway6')}
        <input name="gateway6" value={gateway6} onInput={(e) => setGateway6((e.target as HTMLInputElement).value)} />
      </label>
      <button class="primary" type="submit" disabled={!subnet6.trim()}>
        {t('networks.addIPv6')}
      </button>
    </form>
  );
}

function CreateNetwork({ data, onClose, onCreated }: { data: Data; onClose: () => void; onCreated: (name: string) => void }) {
  const kinds = data.kinds.kinds;
  const [f, setF] = useState<CreateForm>(() => emptyForm(kinds[0]));
  const [proposed, setProposed] = useState('');
  const [busy, setBusy] = useState('');
  const [setup, setSetup] = useState<ParentSetup | null>(null);
  const [nic, setNic] = useState('');
  const [vlan, setVlan] = useState('');
  const kind: NetworkKind = kinds.find((k) => k.id === f.kind) ?? kinds[0];
  const sources = addressSources(kind);
  const taken = data.networks.map((n) => n.name);
  const engineFor = f.forEngine || kind.engine || '';
  const set = (patch: Partial<CreateForm>) => setF({ ...f, ...patch });
  const range = f.addressSource === 'pool' && kind.supportsRange && !f.rangeStart && !f.rangeEnd ? proposedRange(f.subnet) : null;

  function chooseParent(parent: string) {
    const patch: Partial<CreateForm> = { parent };
    if (!f.name || f.name === proposed) {
      const name = parent ? proposedName(parent, taken) : '';
      patch.name = name;
      setProposed(name);
    }
    set(patch);
  }

  async function suggest() {
    setBusy('suggest');
    const a = await getJSON<{ subnet?: string }>('/api/networks/suggest' + q(kind.engine));
    setBusy('');
    if (a.ok && a.data?.subnet) set({ subnet: a.data.subnet });
    else toast(failure(a.status, a.text, t('networks.suggestFailed')), 'error');
  }

  async function probe() {
    setBusy('probe');
    const a = await request<{ subnet?: string; gateway?: string }>('POST', '/api/networks/probe', { parent: f.parent });
    setBusy('');
    if (a.ok && a.data?.subnet) {
      set({ subnet: a.data.subnet, gateway: a.data.gateway ?? f.gateway });
      toast(t('networks.probed', f.parent, a.data.subnet), 'success');
    } else toast(failure(a.status, a.text, t('networks.probeFailed')), 'error');
  }

  async function loadSetup() {
    setBusy('setup');
    const params = new URLSearchParams({ kind: kind.id, nic, vlan });
    if (kind.engine) params.set('engine', kind.engine);
    const a = await getJSON<ParentSetup>('/api/networks/setup?' + params.toString());
    setBusy('');
    if (a.ok && a.data) setSetup(a.data);
    else toast(failure(a.status, a.text, t('networks.setupFailed')), 'error');
  }

  async function submit(e: Event) {
    e.preventDefault();
    const body = createBody(f, kind);
    if (!body.name) return;
    setBusy('create');
    const a = await request('POST', '/api/networks' + q(engineFor), body);
    setBusy('');
    if (a.ok) onCreated(body.name);
    else toast(failure(a.status, a.text, t('networks.createFailed')), 'error');
  }

  const input = (key: keyof CreateForm, label: string, placeholder = '') => (
    <label>
      {label}
      <input name={key} value={f[key]} placeholder={placeholder} onInput={(e) => set({ [key]: (e.target as HTMLInputElement).value })} />
    </label>
  );

  const assigned = f.addressSource !== 'dhcp';
  return (
    <Dialog title={t('networks.createTitle')} onClose={onClose}>
      <form class="form" onSubmit={(e) => void submit(e)}>
        <label>
          {t('networks.kind')}
          <select
            name="kind"
            value={kind.id}
            onChange={(e) => {
              const k = kinds.find((x) => x.id === (e.target as HTMLSelectElement).value) ?? kinds[0];
              setF({ ...emptyForm(k), name: f.name });
              setSetup(null);
            }}
          >
            {kinds.map((k) => (
              <option key={k.id} value={k.id}>
                {k.label}
              </option>
            ))}
          </select>
        </label>
        {kind.help && <p class="hint">{kind.help}</p>}
        {kind.shared && (kind.engines?.length ?? 0) > 1 && (
          <label>
            {t('networks.forEngine')}
            <select name="for" value={f.forEngine} onChange={(e) => set({ forEngine: (e.target as HTMLSelectElement).value })}>
              <option value="">{t('networks.everyEngine')}</option>
              {kind.engines!.map((e) => (
                <option key={e} value={e}>
                  {e}
                </option>
              ))}
            </select>
          </label>
        )}
        {kind.parentLabel && (
          <>
            <label>
              {kind.parentLabel}
              <div class="row">
                <select name="parent" value={f.parent} onChange={(e) => chooseParent((e.target as HTMLSelectElement).value)}>
                  <option value="">{t('networks.pickParent')}</option>
                  {data.parents.map((p) => (
                    <option key={p.name} value={p.name}>
                      {p.name}
                      {p.subnet ? ` (${p.subnet})` : ''}
                      {p.inUse ? ' · ' + t('networks.parentInUse') : ''}
                    </option>
                  ))}
                </select>
                <button type="button" disabled={!f.parent || busy !== ''} onClick={() => void probe()}>
                  {busy === 'probe' ? t('networks.probing') : t('networks.probe')}
                </button>
              </div>
            </label>
            <details class="parent-setup">
              <summary>{t('networks.setupTitle')}</summary>
              <div class="row">
                <label>
                  {t('networks.nic')}
                  <select name="nic" value={nic} onChange={(e) => setNic((e.target as HTMLSelectElement).value)}>
                    <option value="">—</option>
                    {(kind.parentInterfaces ?? []).map((i) => (
                      <option key={i.name} value={i.name}>
                        {i.name}
                        {i.detail ? ` (${i.detail})` : ''}
                      </option>
                    ))}
                  </select>
                </label>
                <label>
                  {t('networks.vlan')}
                  <input name="vlan" value={vlan} placeholder="auto" onInput={(e) => setVlan((e.target as HTMLInputElement).value)} />
                </label>
                <button type="button" disabled={busy !== ''} onClick={() => void loadSetup()}>
                  {t('networks.showSetup')}
                </button>
              </div>
              {setup && (
                <div class="setup-text">
                  <strong>{setup.label}</strong>
                  <pre class="commands">{setup.snippet}</pre>
                  {setup.note && <p class="hint">{setup.note}</p>}
                </div>
              )}
            </details>
          </>
        )}
        {input('name', t('networks.name'))}
        {sources.length > 1 && (
          <fieldset class="row sources">
            <legend>{t('networks.addressSource')}</legend>
            {sources.map((src) => (
              <label key={src}>
                <input type="radio" name="addressSource" checked={f.addressSource === src} onChange={() => set({ addressSource: src })} />
                {t(`networks.source.${src}`)}
              </label>
            ))}
          </fieldset>
        )}
        {kind.addressNote && <p class="hint">{kind.addressNote}</p>}
        <label>
          {assigned ? t('networks.subnet') : t('networks.subnetOptional')}
          <div class="row">
            <input name="subnet" value={f.subnet} placeholder="10.100.0.0/24" onInput={(e) => set({ subnet: (e.target as HTMLInputElement).value })} />
            <button type="button" disabled={busy !== ''} onClick={() => void suggest()}>
              {t('networks.suggest')}
            </button>
          </div>
        </label>
        {(kind.needsGateway || !assigned) && input('gateway', assigned ? t('networks.gateway') : t('networks.gatewayOptional'))}
        {assigned && (
          <div class="row">
            {input('subnet6', t('networks.subnet6'), 'fd00:10::/64')}
            {input('gateway6', t('networks.gateway6'))}
          </div>
        )}
        {f.addressSource === 'pool' && kind.supportsRange && (
          <div class="row range">
            {input('rangeStart', t('networks.rangeStart'), range?.start ?? '')}
            {input('rangeEnd', t('networks.rangeEnd'), range?.end ?? '')}
            <p class="hint range-note">{range ? t('networks.rangeProposed', range.start, range.end) : t('networks.rangeWhole')}</p>
          </div>
        )}
        {kind.supportsMtu && input('mtu', t('networks.mtu'), '1500')}
        {kind.supportsDescription && input('description', t('networks.description'))}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>
            {t('dialog.cancel')}
          </button>
          <button class="primary" type="submit" disabled={busy !== '' || !f.name.trim()}>
            {busy === 'create' ? t('networks.creating') : t('networks.createButton')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
