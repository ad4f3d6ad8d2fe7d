// The install wizard's rules: the stack name, the preselected channel, the
// manifest's app section, the defaults the wizard builds itself when the
// daemon gives no plan, the port checks, and the request it hands over.
import { parse } from 'yaml';
import { t } from './i18n';

// ---- stack names

// stackNameFor: the app's name lower-cased, runs of other characters than
// letters and digits turned into "-", "app" when nothing is left; "-2",
// "-3"... appended while a stack has the name.
export function stackNameFor(appName: string, taken: Iterable<string>): string {
  const base = appName.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-+|-+$/g, '') || 'app';
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base}-${n}`)) return `${base}-${n}`;
}

const DISPLAY_NAME = /^[\p{L}\p{N}][\p{L}\p{N} ._-]{0,63}$/u;
export function validStackName(name: string): boolean {
  return DISPLAY_NAME.test(name.trim());
}

// ---- versions

const DEV = /(^|-)(devel|dev|edge|nightly|rc|beta|alpha)(-|$)/i;
export function isDevChannel(c: string): boolean {
  return DEV.test(c);
}

export type Variant = { id?: string; default?: boolean };

// preselectChannel picks the channel the version field starts on.
export function preselectChannel(channels: string[], variants: Variant[], defaultVariant?: string): string {
  if (channels.length === 0) return '';
  const has = (c: string) => channels.includes(c);
  const ids = variants.map((v) => v.id ?? '').filter(Boolean);
  if (has('latest') && (ids.length === 0 || ids.includes('latest'))) return 'latest';
  const def = defaultVariant || variants.find((v) => v.default)?.id || '';
  if (def) {
    if (has(def)) return def;
    const bare = def.replace(/^v?\d+(?:\.\d+)*-/, '');
    if (bare !== def && has(bare)) return bare;
  }
  if (has('pkg-latest')) return 'pkg-latest';
  if (has('pkg')) return 'pkg';
  return channels.find((c) => !isDevChannel(c)) ?? channels[0];
}

// ---- the manifest's app section

export type VarDef = {
  name: string;
  type: string;
  default: string;
  label: string;
  image?: string;
  optional: boolean;
  generate: boolean;
  advanced: boolean;
  on?: string;
  off?: string;
  min?: number;
  max?: number;
  options: { value: string; label: string }[];
};
export type OptionDef = { id: string; label: string; services: string; drop: string[]; appjail: boolean; ask: { name: string; label: string; default: string }[] };
export type ChoiceDef = { id: string; kind: string; label: string; doc: string; default: string; options: OptionDef[] };
export type AppSection = {
  variables: VarDef[];
  choices: ChoiceDef[];
  networking: Record<string, string>;
  webPort: string;
  webHttps: boolean;
  providesNames: boolean;
  director: boolean;
  klass: string;
  services: string[];
  capabilities: string[];
  hostNetwork: boolean;
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'object' ? '' : String(v));
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const strMap = (v: unknown): Record<string, string> => {
  const out: Record<string, string> = {};
  if (isObj(v)) for (const [k, x] of Object.entries(v)) out[k] = text(x);
  return out;
};

// readManifest reads what the wizard needs from a manifest's text; it
// throws when the text is not a YAML mapping.
export function readManifest(source: string): AppSection {
  const doc = parse(source, { maxAliasCount: 100 }) as unknown;
  if (!isObj(doc)) throw new Error('the manifest is not a mapping');
  const x = isObj(doc['x-quorl']) ? doc['x-quorl'] : {};
  const info = isObj(x.info) ? x.info : {};
  const variables: VarDef[] = list(x.variables)
    .filter(isObj)
    .map((v) => ({
      name: text(v.name),
      type: text(v.type) || 'string',
      default: text(v.default),
      label: text(v.label),
      image: text(v.image) || undefined,
      optional: v.optional === true,
      generate: v.generate !== false,
      advanced: v.advanced === true,
      on: text(v.on) || undefined,
      off: text(v.off) || undefined,
      min: typeof v.min === 'number' ? v.min : undefined,
      max: typeof v.max === 'number' ? v.max : undefined,
      options: list(v.options).map((o) => (isObj(o) ? { value: text(o.value), label: text(o.label) || text(o.value) } : { value: text(o), label: text(o) })),
    }))
    .filter((v) => v.name);
  const choices: ChoiceDef[] = list(x.choices)
    .filter(isObj)
    .map((c) => ({
      id: text(c.id),
      kind: text(c.kind),
      label: text(c.label),
      doc: text(c.doc),
      default: text(c.default),
      options: list(c.options)
        .filter(isObj)
        .map((o) => ({
          id: text(o.id),
          label: text(o.label) || text(o.id),
          services: text(o.services),
          drop: list(o.drop).map(text),
          appjail: isObj(o.appjail) && text(o.appjail.director).trim() !== '',
          ask: list(o.ask)
            .filter(isObj)
            .map((a) => ({ name: text(a.name), label: text(a.label), default: text(a.default) })),
        })),
    }))
    .filter((c) => c.id);
  const services = isObj(doc.services) ? doc.services : {};
  const capabilities: string[] = [];
  let hostNetwork = false;
  for (const sv of Object.values(services)) {
    if (!isObj(sv)) continue;
    if (sv.privileged === true) capabilities.push('privileged');
    for (const c of list(sv.cap_add)) capabilities.push(text(c));
    for (const d of list(sv.devices)) capabilities.push(text(d));
    if (text(sv.network_mode) === 'host') hostNetwork = true;
  }
  const provides = isObj(x.provides) ? x.provides : {};
  const appjail = isObj(x.appjail) ? x.appjail : {};
  return {
    variables,
    choices,
    networking: strMap(x.networking),
    webPort: text(info.web_port),
    webHttps: info.web_https === true,
    providesNames: isObj(provides.names),
    director: text(appjail.director).trim() !== '',
    klass: text(info.class),
    services: Object.keys(services),
    capabilities: [...new Set(capabilities.filter(Boolean))],
    hostNetwork: hostNetwork || Object.values(strMap(x.networking)).includes('host'),
  };
}

// ---- defaults

// folderHint: a path variable's name lower-cased, without a trailing
// "path" ("_path", ".path"), other characters turned into "-", "data"
// when nothing is left.
export function folderHint(varName: string): string {
  const s = varName
    .toLowerCase()
    .replace(/[_.]?path$/, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return s || 'data';
}

export function folderDefault(appData: string, stack: string, varName: string): string {
  const base = (appData || '/containers').replace(/\/+$/, '');
  return `${base}/${stack}/${folderHint(varName)}`;
}

export type Plan = {
  name?: string;
  engine?: string;
  appData?: string;
  tag?: string;
  givenName?: string;
  restart?: { policy?: string; retries?: number };
  network?: string;
  networks?: { network: string; service?: string; ip?: string; ip6?: string; mac?: string }[];
  networkModes?: Record<string, string>;
  interfaces?: Record<string, { network: string; ip?: string; ip6?: string; mac?: string }[]>;
  values?: Record<string, string>;
  paths?: Record<string, string[]>;
  defaultedFrom?: Record<string, string>;
  portNotes?: Record<string, string>;
  choices?: Record<string, string>;
  manifest?: string;
};

export function isBoolVar(v: VarDef): boolean {
  if (v.type === 'bool') return true;
  return (v.type === 'string' || v.type === '') && /^(true|false)$/i.test(v.default);
}

// fallbackPlan builds the form's defaults from the manifest alone, as the
// daemon's plan would, when the daemon cannot give one.
export function fallbackPlan(app: AppSection, o: { name: string; appData: string; engine: string }): Plan {
  const values: Record<string, string> = {};
  const paths: Record<string, string[]> = {};
  for (const v of app.variables) {
    if (v.type === 'path') {
      const p = folderDefault(o.appData, o.name, v.name);
      paths[v.name] = [p];
      values[v.name] = p;
    } else if (v.type === 'secret' && (!v.optional || !v.generate)) {
      values[v.name] = '';
    } else if (isBoolVar(v)) {
      const on = v.on || 'true';
      values[v.name] = v.default.toLowerCase() === on.toLowerCase() || v.default.toLowerCase() === 'true' ? on : v.off || 'false';
    } else {
      values[v.name] = v.default;
    }
  }
  const choices: Record<string, string> = {};
  for (const c of app.choices) if (c.default) choices[c.id] = c.default;
  return { name: o.name, engine: o.engine, appData: o.appData, values, paths, choices: Object.keys(choices).length ? choices : undefined };
}

// ---- ports

// portProto: "udp" when the compose text publishes the variable's port
// for UDP, else "tcp".
export function portProto(manifest: string, varName: string): 'tcp' | 'udp' {
  const re = new RegExp(`\\$\\{${varName.replace(/[^A-Za-z0-9_]/g, '')}(?:[:?+-][^}]*)?\\}[^\\s"',\\]]*/udp`);
  return re.test(manifest) ? 'udp' : 'tcp';
}

export type PortView = { heldBy?: string; free?: number };
export type PortAsk = { name: string; raw: string; port: number; key: string };

export function portAsks(vars: VarDef[], values: Record<string, string>, manifest: string): PortAsk[] {
  const out: PortAsk[] = [];
  for (const v of vars) {
    if (v.type !== 'port') continue;
    const raw = (values[v.name] ?? '').trim();
    if (!/^\d+$/.test(raw)) continue;
    const port = Number(raw);
    if (port < 1 || port > 65535) continue;
    out.push({ name: v.name, raw, port, key: `${port}/${portProto(manifest, v.name)}` });
  }
  return out;
}

// applyPorts reads the free-ports answer: a held port below 1024 stays
// with a note to give the app its own address; a held port with a free
// alternative moves there; one without an alternative only gets a note.
export function applyPorts(asks: PortAsk[], answer: Record<string, PortView>, move = true): { values: Record<string, string>; notes: Record<string, string> } {
  const values: Record<string, string> = {};
  const notes: Record<string, string> = {};
  for (const a of asks) {
    const view = answer[a.key];
    if (!view?.heldBy) continue;
    if (a.port < 1024) notes[a.name] = t('wizard.portLow', a.raw, view.heldBy, a.raw);
    else if (view.free && view.free > 0 && move) {
      values[a.name] = String(view.free);
      notes[a.name] = t('wizard.portMoved', a.raw, view.heldBy, view.free);
    } else notes[a.name] = t('wizard.portHeld', a.raw, view.heldBy);
  }
  return { values, notes };
}

// ---- networking

export function generateMac(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  return ['02', ...[...random(5)].map((b) => b.toString(16).padStart(2, '0'))].join(':');
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
export function validIPv4(s: string): boolean {
  return IPV4.test(s.trim());
}
const MAC = /^[0-9a-f]{2}(:[0-9a-f]{2}){5}$/i;
export function validMac(s: string): boolean {
  return MAC.test(s.trim());
}

// ---- the request

export type Form = {
  name: string;
  manifest: string;
  appId?: string;
  engine?: string;
  appData?: string;
  tag?: string;
  values: Record<string, string>;
  paths: Record<string, string[]>;
  choices: Record<string, string>;
  perService: boolean;
  network: string;
  ip: string;
  mac: string;
  interfaces: Record<string, { network: string; ip?: string; mac?: string }[]>;
  // The plan's own attachments and modes, sent as they are while the
  // per-service interfaces are left as planned.
  planned?: { networks?: Plan['networks']; networkModes?: Plan['networkModes'] };
  givenName: string;
  restart?: { policy: string; retries: number };
};

export type InstallRequest = Record<string, unknown>;

// installRequest is the body of POST /api/apps/install built from the form.
export function installRequest(f: Form, app: AppSection, opts: { namesOffered: boolean; restartOffered: boolean }): InstallRequest {
  const values: Record<string, string> = { ...f.values };
  const paths: Record<string, string[]> = {};
  for (const v of app.variables) {
    if (v.type !== 'path') continue;
    const folders = (f.paths[v.name] ?? [values[v.name] ?? '']).map((p) => p.trim()).filter(Boolean);
    if (folders.length) paths[v.name] = folders;
    values[v.name] = folders[0] ?? '';
  }
  const req: InstallRequest = { name: f.name.trim(), manifest: f.manifest, values };
  if (Object.keys(paths).length) req.paths = paths;
  if (f.appData) req.appData = f.appData;
  if (f.appId) req.app_id = f.appId;
  if (f.engine) req.engine = f.engine;
  if (f.tag && app.klass !== 'stack') req.tag = f.tag;
  if (f.perService && f.planned) {
    if (f.planned.networks?.length) req.networks = f.planned.networks;
    if (f.planned.networkModes && Object.keys(f.planned.networkModes).length) req.networkModes = f.planned.networkModes;
  } else if (f.perService) {
    const networks: { network: string; service: string; ip?: string; mac?: string }[] = [];
    const modes: Record<string, string> = {};
    for (const [service, rows] of Object.entries(f.interfaces)) {
      if (rows.length === 0) {
        modes[service] = 'none';
        continue;
      }
      if (rows.length === 1 && ['host', 'none', 'bridge'].includes(rows[0].network)) {
        modes[service] = rows[0].network;
        continue;
      }
      for (const r of rows) {
        const a: { network: string; service: string; ip?: string; mac?: string } = { network: r.network, service };
        if (r.ip?.trim()) a.ip = r.ip.trim();
        if (r.mac?.trim()) a.mac = r.mac.trim();
        networks.push(a);
      }
    }
    if (networks.length) req.networks = networks;
    if (Object.keys(modes).length) req.networkModes = modes;
  } else if (f.network) {
    req.network = f.network.trim();
    if (f.ip.trim()) req.ip = f.ip.trim();
    if (f.mac.trim()) req.mac = f.mac.trim();
  }
  if (Object.keys(f.choices).length) req.choices = f.choices;
  if (opts.namesOffered && f.givenName.trim()) req.givenName = f.givenName.trim();
  if (opts.restartOffered && f.restart) {
    req.restart = { policy: f.restart.policy, retries: f.restart.policy === 'on-failure' ? f.restart.retries : 0 };
  }
  return req;
}

// missingField names the first required field left empty, or "".
export function missingField(f: Form, app: AppSection): string {
  if (!validStackName(f.name)) return t('wizard.badName');
  for (const v of app.variables) {
    if (v.optional) continue;
    if (v.type === 'secret' && v.generate) continue;
    if (isBoolVar(v)) continue;
    const empty = v.type === 'path' ? !(f.paths[v.name] ?? []).some((p) => p.trim()) : !(f.values[v.name] ?? '').trim();
    if (empty) return t('wizard.fillIn', v.label || v.name);
  }
  if (!f.perService && f.network) {
    if (f.ip.trim() && !validIPv4(f.ip)) return t('wizard.fixAddress', f.network);
    if (f.mac.trim() && !validMac(f.mac)) return t('wizard.fixAddress', f.network);
  }
  if (f.perService) {
    for (const [service, rows] of Object.entries(f.interfaces)) {
      for (const r of rows) {
        if ((r.ip ?? '').trim() && !validIPv4(r.ip ?? '')) return t('wizard.fixAddress', service);
        if ((r.mac ?? '').trim() && !validMac(r.mac ?? '')) return t('wizard.fixAddress', service);
      }
    }
  }
  return '';
}

// Whether an engine can take the picked options: one that carries director
// bundles refuses an option that adds services without an AppJail form.
export function engineRefuses(app: AppSection, choices: Record<string, string>, director: boolean): boolean {
  if (!director) return false;
  for (const c of app.choices) {
    const picked = c.options.find((o) => o.id === (choices[c.id] || c.default));
    if (picked && picked.services.trim() && !picked.appjail) return true;
  }
  return false;
}
