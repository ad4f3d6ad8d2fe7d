// Names of apps given by a paired name provider: how often the page asks the
// daemon for the names state, whether this device trusts the provider, which
// address an app's link uses, the label rule, and the names the user declined.
import { isStringList, readChoice, readJSON, writeKey } from './storage';

export type HostRecord = {
  id?: string;
  name: string;
  extraNames?: string[];
  url?: string;
  ref?: string;
  target?: { address?: string; port?: number; https?: boolean };
};

// The names state as GET /api/names answers it.
export type NamesState = {
  provider?: string;
  setupToken?: string;
  ready: boolean;
  domain?: string;
  trustName?: string;
  trustUrl?: string;
  disconnected?: boolean;
  names?: Record<string, HostRecord>;
  taken?: string[];
  hostAddrs?: string[];
  error?: string;
  linked?: boolean;
  self?: { id?: string; name?: string };
};

export const FIRST_DELAY = 5_000;
export const MAX_DELAY = 60_000;

// nextNamesDelay gives the wait before asking for the names state again, or
// null when there is nothing to wait for. `previous` is the last wait (0 at
// first); a request that got no usable answer passes state null.
export function nextNamesDelay(state: NamesState | null, previous: number): number | null {
  const doubled = previous <= 0 ? FIRST_DELAY : Math.min(previous * 2, MAX_DELAY);
  if (state === null) return doubled;
  if (state.ready) return MAX_DELAY;
  if (state.provider) return state.disconnected ? null : FIRST_DELAY;
  return state.error ? doubled : null;
}

// NamesPoller keeps the names state current: it asks at once, then again
// after each wait that nextNamesDelay gives, until stopped or told to stop.
export class NamesPoller {
  private timer: unknown = null;
  private delay = 0;
  private stopped = true;
  constructor(
    private deps: {
      load: () => Promise<NamesState | null>;
      onState: (s: NamesState | null) => void;
      setTimer: (fn: () => void, ms: number) => unknown;
      clearTimer: (h: unknown) => void;
    },
  ) {}

  // start (again): asks now and restarts the waits from the first one.
  start(): void {
    this.stop();
    this.stopped = false;
    this.delay = 0;
    void this.tick();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }

  private async tick(): Promise<void> {
    this.timer = null;
    const state = await this.deps.load();
    if (this.stopped) return;
    this.deps.onState(state);
    const next = nextNamesDelay(state, this.delay);
    if (next === null) return;
    this.delay = next;
    this.timer = this.deps.setTimer(() => void this.tick(), next);
  }
}

// ---- trust check

export type Trust = 'trusted' | 'untrusted' | 'no-dns';
export const TRUST_TIMEOUT = 4_000;

type Fetch = (url: string, init: RequestInit) => Promise<unknown>;

// checkProbe replaces the trust name's first label with "quorl-check": a name
// only this provider answers over plain HTTP, so that a device with the
// provider's DNS but without its root certificate still answers it.
export function trustURLs(trustName: string): [string, string] {
  const dot = trustName.indexOf('.');
  const rest = dot < 0 ? '' : trustName.slice(dot);
  return [`https://${trustName}/trust/check`, `http://quorl-check${rest}/trust/check`];
}

async function answers(fetchFn: Fetch, url: string, ms: number): Promise<boolean> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  try {
    await fetchFn(url, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal: ctl.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// checkTrust asks both addresses at once: the HTTPS one answering means the
// device resolves the names and trusts the provider's certificate; only the
// plain one answering means it resolves them but does not trust it.
export async function checkTrust(trustName: string, fetchFn: Fetch = fetch, ms = TRUST_TIMEOUT): Promise<Trust> {
  const [secure, plain] = trustURLs(trustName);
  const [a, b] = await Promise.all([answers(fetchFn, secure, ms), answers(fetchFn, plain, ms)]);
  if (a) return 'trusted';
  return b ? 'untrusted' : 'no-dns';
}

// ---- links

export type OpenBy = 'name' | 'address';
export const OPEN_BY_KEY = 'quorl.openBy';

export function readOpenBy(): OpenBy {
  return readChoice(OPEN_BY_KEY, ['name', 'address'] as const, 'name');
}

// hostURL: the record's own address, else https:// and its full name.
export function hostURL(rec: HostRecord, domain: string | undefined): string {
  if (rec.url) return rec.url;
  return `https://${rec.name}${domain ? '.' + domain : ''}`;
}

// appLink picks the link of an app: its provider name when the user opens apps
// by name and this device resolves the provider's names, else its address.
export function appLink(
  address: string,
  opts: { openBy: OpenBy; trust: Trust | null; names?: NamesState | null; key: string },
): string {
  const rec = opts.names?.ready ? opts.names.names?.[opts.key] : undefined;
  if (rec && opts.openBy === 'name' && (opts.trust === 'trusted' || opts.trust === 'untrusted')) {
    return hostURL(rec, opts.names?.domain);
  }
  return address;
}

// ---- labels and declined names

// nameLabel turns a title into a DNS label: lower case, runs of blanks, "."
// and "_" become one "-", other characters that are not letters, digits or
// "-" go, and "-" is trimmed from both ends. Letters are the ones a DNS label
// can hold (a to z): the daemon drops the others too.
export function nameLabel(text: string): string {
  return text
    .toLowerCase()
    .replace(/[\s._]+/g, '-')
    .replace(/[^a-z0-9-]/g, '')
    .replace(/^-+|-+$/g, '');
}

export const SKIPPED_KEY = 'quorl.names.skipped';

export function readSkipped(): string[] {
  return readJSON<string[]>(SKIPPED_KEY, [], isStringList);
}

export function skipName(name: string): string[] {
  const list = readSkipped();
  if (!list.includes(name)) list.push(name);
  writeKey(SKIPPED_KEY, JSON.stringify(list));
  return list;
}
