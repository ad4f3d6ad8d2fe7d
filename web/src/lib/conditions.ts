// Host conditions: the problems the daemon finds on the host, as the System
// screen and the panel above the dashboard show them, with the "Remind me
// tomorrow" snoozes this browser keeps.
import { isObject, readJSON, writeKey } from './storage';

export type Condition = {
  id: string;
  severity: string; // "critical", "warning" or another word
  scope?: string;
  engine?: string;
  title?: string;
  detail?: string;
  why?: string;
  action?: string;
  commands?: string[];
  fix?: string;
  installable?: boolean;
  since?: string;
};

export const SNOOZE_KEY = 'quorl.snoozedConditions';
export const SNOOZE_MS = 86_400_000;

function rank(severity: string): number {
  if (severity === 'critical') return 0;
  if (severity === 'warning') return 1;
  return 2;
}

// orderConditions: critical first, then warnings, then the rest; by id
// (byte order) within each.
export function orderConditions(list: readonly Condition[]): Condition[] {
  return [...list].sort((a, b) => rank(a.severity) - rank(b.severity) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export type Snoozes = Record<string, number>;

const isSnoozes = (v: unknown) => isObject(v) && Object.values(v as object).every((x) => typeof x === 'number');

// readSnoozes gives the stored snoozes that have not run out at now; the ones
// that have are dropped from the storage.
export function readSnoozes(now: number): Snoozes {
  const all = readJSON<Snoozes>(SNOOZE_KEY, {}, isSnoozes);
  const live: Snoozes = {};
  for (const [id, until] of Object.entries(all)) if (until > now) live[id] = until;
  if (Object.keys(live).length !== Object.keys(all).length) writeKey(SNOOZE_KEY, JSON.stringify(live));
  return live;
}

// snooze hides a condition until the same time tomorrow. A critical one is
// never hidden, so it is never stored either.
export function snooze(c: Condition, now: number): Snoozes {
  const live = readSnoozes(now);
  if (c.severity === 'critical') return live;
  live[c.id] = now + SNOOZE_MS;
  writeKey(SNOOZE_KEY, JSON.stringify(live));
  return live;
}

// shownConditions: the ordered list without the snoozed non-critical ones.
export function shownConditions(list: readonly Condition[], snoozes: Snoozes, now: number): Condition[] {
  return orderConditions(list).filter((c) => c.severity === 'critical' || !((snoozes[c.id] ?? 0) > now));
}

export type FixAnswer = { fixed?: boolean; error?: string; detail?: string; output?: string; status?: string };

// fixOutcome reads the fix route's answer: only `fixed` true is a fix; the
// failure is the answer's error, else its detail, else "HTTP <status>".
export function fixOutcome(status: number, data: FixAnswer | undefined, text: string): { fixed: true } | { fixed: false; message: string } {
  if (data?.fixed === true) return { fixed: true };
  const message = data?.error?.trim() || data?.detail?.trim() || (data ? '' : text.trim()) || `HTTP ${status}`;
  return { fixed: false, message };
}
