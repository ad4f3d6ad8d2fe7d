// The networks screen's data and the rules of its create form: what the
// kind asks, what the body carries for each address source, the proposed
// pool range and the name proposed from a parent bridge.

export type Network = {
  name: string;
  driver: string;
  subnet?: string;
  gateway?: string;
  usedBy?: string[];
  private?: boolean;
  ownedBy?: string;
  leftover?: boolean;
  wireWarning?: string;
  problem?: string;
  engines?: string[];
  subnet6?: string;
  gateway6?: string;
  addressSource?: string;
  static?: boolean;
  bridge?: string;
};

export type ParentSetup = { id: string; label: string; snippet: string; note?: string; inputs?: string[]; interface?: string; vlan?: string };
export type ParentInterface = { name: string; detail?: string; uplink?: boolean };

export type NetworkKind = {
  id: string;
  engine?: string;
  label: string;
  help?: string;
  parentLabel?: string;
  parentSetups?: ParentSetup[];
  parentInterfaces?: ParentInterface[];
  engines?: string[];
  shared?: boolean;
  needsGateway?: boolean;
  addressNote?: string;
  supportsDhcp?: boolean;
  noStatic?: boolean;
  supportsMtu?: boolean;
  supportsRange?: boolean;
  supportsDescription?: boolean;
};

export type Kinds = { kinds: NetworkKind[]; note: string; canRemove: boolean };
export type NetworkParent = { name: string; inUse?: boolean; subnet?: string; gateway?: string; hostIp?: string };

export type AddressSource = 'dhcp' | 'pool' | 'static';

// addressSources: what the kind can do. A kind without a parent is a bridge
// the engine makes and hands out addresses on itself: a pool, nothing else.
export function addressSources(kind: NetworkKind): AddressSource[] {
  if (!kind.parentLabel) return ['pool'];
  const out: AddressSource[] = [];
  if (kind.supportsDhcp) out.push('dhcp');
  out.push('pool');
  if (!kind.noStatic) out.push('static');
  return out;
}

// ---- IPv4 arithmetic

function ip4(text: string): number | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text.trim());
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((p) => p > 255)) return null;
  return ((parts[0] << 24) >>> 0) + (parts[1] << 16) + (parts[2] << 8) + parts[3];
}

function ip4Text(n: number): string {
  return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.');
}

// proposedRange: for an IPv4 subnet with at least 64 addresses, the 51
// addresses that end 5 below its last address (10.0.0.0/24 gives .200 to
// .250); none for a smaller subnet or one that does not read as IPv4.
export function proposedRange(subnet: string): { start: string; end: string } | null {
  const m = /^([^/]+)\/(\d{1,2})$/.exec(subnet.trim());
  if (!m) return null;
  const base = ip4(m[1]);
  const bits = Number(m[2]);
  if (base === null || bits > 32) return null;
  const size = 2 ** (32 - bits);
  if (size < 64) return null;
  const first = bits === 0 ? 0 : base - (base % size);
  const last = first + size - 1;
  return { start: ip4Text(last - 55), end: ip4Text(last - 5) };
}

// proposedName: the parent without a trailing "bridge", with 2, 3 and so on
// added until no network has the name.
export function proposedName(parent: string, taken: readonly string[]): string {
  const base = parent.replace(/bridge$/, '') || parent;
  if (!taken.includes(base)) return base;
  for (let i = 2; ; i++) if (!taken.includes(base + i)) return base + i;
}

// ---- the create body

export type CreateForm = {
  name: string;
  kind: string;
  forEngine: string; // "" for every engine
  parent: string;
  addressSource: AddressSource;
  subnet: string;
  gateway: string;
  subnet6: string;
  gateway6: string;
  mtu: string;
  rangeStart: string;
  rangeEnd: string;
  description: string;
};

export type CreateBody = {
  name: string;
  kind: string;
  addressSource: AddressSource;
  for?: string;
  parent?: string;
  subnet?: string;
  gateway?: string;
  subnet6?: string;
  gateway6?: string;
  mtu?: number;
  rangeStart?: string;
  rangeEnd?: string;
  description?: string;
};

// createBody: the subnet for pool and static (and the gateway when the kind
// needs one); for dhcp the subnet and gateway only when typed; IPv6 only for
// pool and static; the MTU as a whole number when the kind has one; the range
// (typed, else the proposed one) only for a pool.
export function createBody(f: CreateForm, kind: NetworkKind): CreateBody {
  const v = (s: string) => s.trim();
  const body: CreateBody = { name: v(f.name), kind: kind.id, addressSource: f.addressSource };
  if (f.forEngine) body.for = f.forEngine;
  if (kind.parentLabel && v(f.parent)) body.parent = v(f.parent);
  const assigned = f.addressSource === 'pool' || f.addressSource === 'static';
  if (assigned) {
    body.subnet = v(f.subnet);
    if (kind.needsGateway) body.gateway = v(f.gateway);
    if (v(f.subnet6)) body.subnet6 = v(f.subnet6);
    if (v(f.subnet6) && v(f.gateway6)) body.gateway6 = v(f.gateway6);
  } else {
    if (v(f.subnet)) body.subnet = v(f.subnet);
    if (v(f.gateway)) body.gateway = v(f.gateway);
  }
  if (kind.supportsMtu && v(f.mtu)) {
    const n = Number(v(f.mtu));
    if (Number.isInteger(n) && n > 0) body.mtu = n;
  }
  if (f.addressSource === 'pool' && kind.supportsRange) {
    const proposal = !v(f.rangeStart) && !v(f.rangeEnd) ? proposedRange(f.subnet) : null;
    const start = v(f.rangeStart) || proposal?.start || '';
    const end = v(f.rangeEnd) || proposal?.end || '';
    if (start) body.rangeStart = start;
    if (end) body.rangeEnd = end;
  }
  if (kind.supportsDescription && v(f.description)) body.description = v(f.description);
  return body;
}

export function emptyForm(kind: NetworkKind | undefined): CreateForm {
  return {
    name: '',
    kind: kind?.id ?? '',
    forEngine: '',
    parent: '',
    addressSource: kind ? addressSources(kind)[0] : 'pool',
    subnet: '',
    gateway: '',
    subnet6: '',
    gateway6: '',
    mtu: '',
    rangeStart: '',
    rangeEnd: '',
    description: '',
  };
}

// The engine a network is deleted through: the first that lists it.
export function networkEngine(n: Network): string | undefined {
  return n.engines?.[0];
}
