// The rules of the stack page's editing side that need no page: the save
// body, the policy clamps, the update sequence, image repositories, sizes,
// new-stack templates, folder-set paths and generated MAC addresses.

export type Texts = { compose: string; env: string; director: string; makejail: string };
export type Iface = { network: string; ip: string; ip6: string; mac: string };
export type NetModel = Record<string, Iface[]>; // service → interface rows

export type SaveInput = {
  texts: Texts;
  baseHash: string;
  isNew: boolean;
  director: boolean;
  engine?: string;
  name: string;
  displayName?: string;
  nets?: NetModel;
  netsLoaded?: NetModel;
  volume?: { volume: string; path: string; readOnly: boolean };
};

const MODES = new Set(['host', 'none']);

export function networkModeOf(rows: Iface[]): 'host' | 'none' | 'bridge' | '' {
  if (rows.length === 0) return 'none';
  if (rows.length === 1 && MODES.has(rows[0].network)) return rows[0].network as 'host' | 'none';
  if (rows.length === 1 && rows[0].network === 'bridge') return 'bridge';
  return '';
}

export function sameNets(a: NetModel | undefined, b: NetModel | undefined): boolean {
  return JSON.stringify(a ?? {}) === JSON.stringify(b ?? {});
}

export function saveBody(inp: SaveInput): Record<string, unknown> {
  const body: Record<string, unknown> = { compose: inp.texts.compose, env: inp.texts.env, baseHash: inp.isNew ? '' : inp.baseHash };
  if (inp.director) {
    body.director = inp.texts.director;
    body.makejail = inp.texts.makejail;
  }
  if (inp.isNew) {
    body.engine = inp.engine ?? 'podman';
    if (inp.displayName && inp.displayName !== inp.name) body.displayName = inp.displayName;
  }
  if (inp.nets && !sameNets(inp.nets, inp.netsLoaded)) {
    const networks: { network: string; service: string; ip: string; ip6: string; mac: string }[] = [];
    const networkModes: Record<string, string> = {};
    for (const [service, rows] of Object.entries(inp.nets)) {
      const mode = networkModeOf(rows);
      if (mode) networkModes[service] = mode;
      if (mode === 'host' || mode === 'none') continue;
      for (const r of rows) {
        if (MODES.has(r.network)) continue;
        networks.push({ network: r.network, service, ip: r.ip.trim(), ip6: r.ip6.trim(), mac: r.mac.trim() });
      }
    }
    body.networks = networks;
    body.networkModes = networkModes;
  }
  if (inp.volume?.volume && inp.volume.path.startsWith('/')) {
    body.volume = inp.volume.volume;
    body.volumePath = inp.volume.path;
    body.volumeRO = inp.volume.readOnly;
  }
  return body;
}

// ---- policies

// numberOf reads a field's value; nothing or blanks is NaN, not 0.
function numberOf(v: string | number | undefined): number {
  return typeof v === 'number' ? v : v === undefined || String(v).trim() === '' ? NaN : Number(v);
}

// restartRetries: a whole number from 1 to 100; 0, less or nothing is the
// default 5.
export function restartRetries(v: string | number | undefined): number {
  const n = numberOf(v);
  if (!Number.isFinite(n)) return 5;
  const r = Math.round(n);
  return r < 1 ? 5 : Math.min(100, r);
}

// restartBody is what the restart-policy control posts: retries only for
// on-failure (1 to 100; 0 or nothing is the default 5).
export function restartBody(policy: string, retries: string | number | undefined): { policy: string; retries: number } {
  return { policy, retries: policy === 'on-failure' ? restartRetries(retries) : 0 };
}

export function recoveryBody(action: string, maxTries: string | number | undefined, cooldown: string | number | undefined) {
  if (action !== 'restart') return { action, maxTries: 0, cooldown: 0 };
  return { action, maxTries: clampBetween(maxTries, 1, 20, 3), cooldown: clampBetween(cooldown, 10, 3600, 60) };
}

function clampBetween(v: string | number | undefined, lo: number, hi: number, dflt: number): number {
  const n = numberOf(v);
  if (!Number.isFinite(n)) return dflt;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

// ---- updates

export type ServiceUpdate = { service: string; state?: string; newTag?: string; current?: string; tag?: string };
export type UpdateRequest = { path: 'set-tag' | 'update'; body: Record<string, unknown> };

// updateRequests turns the ticked services into requests: one set-tag per
// service that moves to another tag, the last of them also running the
// update of every ticked service; without such a move one update.
export function updateRequests(rows: ServiceUpdate[], ticked: string[]): UpdateRequest[] {
  const picked = rows.filter((r) => ticked.includes(r.service));
  const moves = picked.filter((r) => r.state === 'upgrade' && r.newTag);
  if (moves.length === 0) return [{ path: 'update', body: { services: picked.map((r) => r.service) } }];
  return moves.map((r, i) => {
    const body: Record<string, unknown> = { tag: r.newTag, service: r.service, pin: false };
    if (i === moves.length - 1) {
      body.update = true;
      body.update_services = picked.map((p) => p.service);
    }
    return { path: 'set-tag' as const, body };
  });
}

// repositoryOf is the image without its digest and without the tag after
// the last ":" that follows the last "/".
export function repositoryOf(image: string): string {
  const bare = image.split('@')[0];
  const slash = bare.lastIndexOf('/');
  const colon = bare.lastIndexOf(':');
  return colon > slash ? bare.slice(0, colon) : bare;
}

export function tagOf(image: string): string {
  const bare = image.split('@')[0];
  const slash = bare.lastIndexOf('/');
  const colon = bare.lastIndexOf(':');
  return colon > slash ? bare.slice(colon + 1) : 'latest';
}

// ---- sizes

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

// ---- new stacks

export const LINUX_IMAGE = 'docker.io/library/alpine:3.24';
export const FREEBSD_IMAGE = 'docker.io/freebsd/freebsd-runtime:15.1';

export function newStackName(nowMs: number): string {
  return 'stack-' + String(Math.floor(nowMs)).slice(-4);
}

export function jailName(stack: string): string {
  return stack.replace(/[^A-Za-z0-9_]/g, '_') + '_app';
}

export function template(engine: string, name: string, linux: boolean, random = 'random'): Texts {
  if (engine === 'appjail') {
    return {
      compose: '',
      env: `DIRECTOR_PROJECT=${name}\nTZ=UTC\n`,
      director: [
        'options:',
        `  - virtualnet: ":<${random}> default"`,
        '  - nat:',
        'services:',
        '  app:',
        `    name: ${jailName(name)}`,
        '    makejail: Makejail',
        '    environment:',
        "      - TZ: !ENV '${TZ}'",
        '',
      ].join('\n'),
      makejail: ['OPTION container=boot', 'OPTION overwrite=force', `OPTION from=${FREEBSD_IMAGE}`, ''].join('\n'),
    };
  }
  const image = linux ? LINUX_IMAGE : FREEBSD_IMAGE;
  const command = linux ? '    command: sleep infinity\n' : '';
  return { compose: `services:\n  app:\n    image: ${image}\n${command}`, env: 'TZ=UTC\n', director: '', makejail: '' };
}

export function sameTexts(a: Texts, b: Texts): boolean {
  return a.compose === b.compose && a.env === b.env && a.director === b.director && a.makejail === b.makejail;
}

// switchEngine: an unedited new stack takes the other template at once; an
// edited one asks first.
export function switchEngine(current: Texts, currentTemplate: Texts, next: Texts): { texts: Texts; ask: boolean } {
  if (sameTexts(current, currentTemplate)) return { texts: next, ask: false };
  return { texts: current, ask: true };
}

// ---- folder sets

// setMountPath is where a folder set goes without a typed path.
export function setMountPath(setName: string): string {
  return '/' + setName.toLowerCase().replace(/[^a-z0-9]+/g, '-');
}

// ---- networks

export function randomMac(bytes: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  return ['02', ...Array.from(bytes(5), (b) => b.toString(16).padStart(2, '0'))].join(':');
}

// The services that can reach each other: those sharing a network.
export function linkedPairs(nets: NetModel): Set<string> {
  const out = new Set<string>();
  const names = Object.keys(nets).sort();
  for (let i = 0; i < names.length; i++)
    for (let j = i + 1; j < names.length; j++) {
      const a = nets[names[i]].filter((r) => !MODES.has(r.network)).map((r) => r.network);
      if (nets[names[j]].some((r) => !MODES.has(r.network) && a.includes(r.network))) out.add(`${names[i]}|${names[j]}`);
    }
  return out;
}

// lostLinks are the pairs that could reach each other before and no longer can.
export function lostLinks(before: NetModel, after: NetModel): [string, string][] {
  const now = linkedPairs(after);
  return [...linkedPairs(before)].filter((p) => !now.has(p)).map((p) => p.split('|') as [string, string]);
}
