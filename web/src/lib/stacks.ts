// The stack list as the sidebar and the dashboard show it: natural order,
// filter classes, grouping, drag-and-drop reordering and the image tag.
import { readEnv } from './envfile';
import { problemLine, type StackLike } from './ops';

export type StackEntry = StackLike & {
  displayName?: string;
  compose?: string;
  env?: string;
  icon?: string;
  linkHost?: string;
  services?: { name: string; image?: string }[];
  state?: StackLike['state'] & {
    engine?: string;
    group?: string;
    order?: number;
    origin?: { app_id?: string } | null;
    restart?: string;
  };
};

export type UpdateState = { state?: string; newTag?: string; toVersion?: string; tag?: string };

const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'variant' });

// naturalCompare orders names with digits compared as numbers: s2 before s10.
export function naturalCompare(a: string, b: string): number {
  return collator.compare(a, b);
}

function orderOf(s: StackEntry): number {
  const o = s.state?.order;
  return typeof o === 'number' && o > 0 ? o : Infinity;
}

export function sortStacks<T extends StackEntry>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => {
    const oa = orderOf(a);
    const ob = orderOf(b);
    if (oa !== ob) return oa < ob ? -1 : 1;
    return naturalCompare(a.name, b.name);
  });
}

export const FILTERS = ['all', 'running', 'stopped', 'problem', 'updates'] as const;
export type Filter = (typeof FILTERS)[number];

export function hasUpdate(u: UpdateState | undefined): boolean {
  return u?.state === 'available' || u?.state === 'upgrade';
}

export function stackClass(s: StackEntry): 'running' | 'stopped' | 'problem' {
  if (s.busy) return s.busy === 'down' || s.busy === 'deleting' ? 'stopped' : 'running';
  const f = s.state?.last_failure;
  if (problemLine(s) || (f && f.action !== 'health')) return 'problem';
  const st = s.status?.state;
  return st === 'running' || st === 'partial' ? 'running' : 'stopped';
}

export type FilterCounts = Record<Filter, number>;

export function filterCounts(list: readonly StackEntry[], updates: Record<string, UpdateState>): FilterCounts {
  const c: FilterCounts = { all: list.length, running: 0, stopped: 0, problem: 0, updates: 0 };
  for (const s of list) {
    c[stackClass(s)]++;
    if (hasUpdate(updates[s.name])) c.updates++;
  }
  return c;
}

// The chips show only when there is something to tell apart.
export function showChips(c: FilterCounts): boolean {
  return c.problem > 0 || c.updates > 0 || (c.running > 0 && c.stopped > 0);
}

// The filter in force: a stored one whose count fell to zero reads as all.
export function effectiveFilter(f: Filter, c: FilterCounts): Filter {
  return f !== 'all' && c[f] === 0 ? 'all' : f;
}

export function matches(s: StackEntry, f: Filter, search: string, updates: Record<string, UpdateState>): boolean {
  if (search && !s.name.toLowerCase().includes(search.toLowerCase())) return false;
  if (f === 'all') return true;
  if (f === 'updates') return hasUpdate(updates[s.name]);
  return stackClass(s) === f;
}

export const GROUP_MODES = ['groups', 'engine', 'app', 'network', 'status', 'flat'] as const;
export type GroupMode = (typeof GROUP_MODES)[number];
export const UNGROUPED = '';

// The network a stack's compose text puts its services on: network_mode host
// or none, a named network, else the default bridge.
export function composeNetwork(compose: string | undefined): string {
  if (!compose) return 'unknown';
  const mode = /^\s+network_mode:\s*["']?([\w.-]+)/m.exec(compose);
  if (mode) return mode[1] === 'host' ? 'host' : mode[1];
  const nets = /^\s+networks:\s*\n\s+-?\s*["']?([\w.-]+)/m.exec(compose);
  if (nets && nets[1] !== 'default') return nets[1];
  return 'bridge';
}

export function groupKey(s: StackEntry, mode: GroupMode): string {
  switch (mode) {
    case 'groups':
      return (s.state?.group ?? '').trim();
    case 'engine':
      return s.state?.engine || 'podman';
    case 'app':
      return s.state?.origin?.app_id || s.displayName || s.name;
    case 'network':
      return composeNetwork(s.compose);
    case 'status':
      return s.status?.state || 'unknown';
    case 'flat':
      return '';
  }
}

const STATUS_ORDER = ['running', 'partial', 'stopped', 'unknown'];
const NETWORK_TAIL = ['bridge', 'host', 'unknown'];

function rank(list: string[], key: string): number {
  const i = list.indexOf(key);
  return i < 0 ? -1 : i;
}

export function compareGroups(mode: GroupMode, a: string, b: string): number {
  if (mode === 'groups') {
    if (a === UNGROUPED || b === UNGROUPED) return a === b ? 0 : a === UNGROUPED ? 1 : -1;
  } else if (mode === 'status') {
    const ra = rank(STATUS_ORDER, a) < 0 ? STATUS_ORDER.length : rank(STATUS_ORDER, a);
    const rb = rank(STATUS_ORDER, b) < 0 ? STATUS_ORDER.length : rank(STATUS_ORDER, b);
    if (ra !== rb) return ra - rb;
  } else if (mode === 'network') {
    const ra = rank(NETWORK_TAIL, a);
    const rb = rank(NETWORK_TAIL, b);
    if (ra !== rb) return ra - rb; // named networks (-1) first
  }
  return naturalCompare(a, b);
}

export type Group<T> = { key: string; stacks: T[] };

export function groupStacks<T extends StackEntry>(sorted: readonly T[], mode: GroupMode, all: readonly T[] = sorted): Group<T>[] {
  if (mode === 'flat') return [{ key: '', stacks: [...sorted] }];
  const map = new Map<string, T[]>();
  for (const s of sorted) {
    const k = groupKey(s, mode);
    if (!map.has(k)) map.set(k, []);
    map.get(k)!.push(s);
  }
  // In Groups mode an empty "Ungrouped" section stays as a drop target
  // whenever any group exists.
  if (mode === 'groups' && !map.has(UNGROUPED) && all.some((s) => groupKey(s, 'groups') !== UNGROUPED)) {
    map.set(UNGROUPED, []);
  }
  return [...map.entries()]
    .sort(([a], [b]) => compareGroups(mode, a, b))
    .map(([key, stacks]) => ({ key, stacks }));
}

export type ReorderItem = { name: string; group: string };
export type DropTarget = { kind: 'stack'; name: string; after: boolean } | { kind: 'group'; group: string };

// reorder moves a stack in the ordered list (every stack, in Groups mode's
// display order) and gives the items to send, or null when nothing changed.
export function reorder(ordered: readonly StackEntry[], moved: string, target: DropTarget): ReorderItem[] | null {
  const from = ordered.findIndex((s) => s.name === moved);
  if (from < 0) return null;
  const items: ReorderItem[] = ordered.map((s) => ({ name: s.name, group: groupKey(s, 'groups') }));
  const item = items[from];
  const rest = items.filter((_, i) => i !== from);
  let at: number;
  let group: string;
  if (target.kind === 'stack') {
    if (target.name === moved) return null;
    const i = rest.findIndex((x) => x.name === target.name);
    if (i < 0) return null;
    at = target.after ? i + 1 : i;
    group = rest[i].group;
  } else {
    group = target.group;
    let last = -1;
    rest.forEach((x, i) => {
      if (x.group === group) last = i;
    });
    at = last >= 0 ? last + 1 : rest.length;
  }
  const next = [...rest.slice(0, at), { name: item.name, group }, ...rest.slice(at)];
  const unchanged = group === item.group && next.every((x, i) => x.name === items[i].name);
  return unchanged ? null : next;
}

// parseEnv reads an environment file text with the daemon's rule.
export const parseEnv = readEnv;

// expandVars expands ${V}, ${V:-d} and ${V-d} from an environment file text.
export function expandVars(text: string, env: Map<string, string>): string {
  return text.replace(/\$\{(\w+)(?:(:-|-)([^}]*))?\}/g, (_, name: string, op: string | undefined, dflt: string | undefined) => {
    const v = env.get(name);
    if (op === ':-') return v === undefined || v === '' ? (dflt ?? '') : v;
    if (op === '-') return v === undefined ? (dflt ?? '') : v;
    return v ?? '';
  });
}

// imageTag gives the tag of the first image line: the part after the last
// ":" that follows the last "/", "latest" when there is none.
export function imageTag(compose: string | undefined, env: string | undefined): string {
  const m = /^\s*image:\s*["']?([^"'\s#]+)/m.exec(compose ?? '');
  if (!m) return '';
  const image = expandVars(m[1], parseEnv(env)).split('@')[0];
  const afterSlash = image.slice(image.lastIndexOf('/') + 1);
  const colon = afterSlash.lastIndexOf(':');
  return colon >= 0 ? afterSlash.slice(colon + 1) : 'latest';
}
