// First-run setup: the host checks in the order the wizard shows them, and
// the verdict on a streamed fix, judged by the one rule of operation streams
// (streamVerdict): a line beginning "[error]" fails it, a last "[done]"
// succeeds, and a stream with neither was cut off before the install ended.
import { streamVerdict } from './ops';
import { t } from './i18n';

export type Check = {
  id: string;
  name: string;
  engine?: string;
  group?: string;
  optional?: boolean;
  action?: string;
  commands?: string[];
  status: 'ok' | 'warn' | 'fail' | 'unknown' | string;
  detail?: string;
  why?: string;
  fix?: string;
  installable?: boolean;
};

export type Report = { os?: string; mode?: string; canInstall?: boolean; checks: Check[] };

export type Verdict = { ok: true } | { ok: false; message: string };

export function setupVerdict(output: string): Verdict {
  const v = streamVerdict(output);
  if (v.state === 'done') return { ok: true };
  return { ok: false, message: v.state === 'error' ? v.message : t('setup.endedEarly') };
}

// The engine a check belongs to: its own, or the engine it installs (the
// host-wide check named after an engine).
function engineOf(c: Check, engines: readonly string[]): string {
  if (c.engine) return c.engine;
  return engines.includes(c.id) ? c.id : '';
}

// What kind of fix a check has, in the order the wizard runs them: the
// engine itself, a package, anything else, then starting a service.
function fixRank(c: Check, engines: readonly string[]): number {
  if (engines.includes(c.id)) return 0;
  const commands = c.commands ?? [];
  if (commands.some((l) => l.trim().startsWith('pkg install')) || /^install /i.test(c.action ?? '')) return 1;
  if (/\bservice\b/i.test(c.action ?? '') || commands.some((l) => /^(service|sysrc) /.test(l.trim()))) return 3;
  return 2;
}

// orderChecks sorts the checks by the chosen engines' order (host-wide
// checks after them), required before optional, then by the kind of fix;
// checks that tie keep the daemon's order.
export function orderChecks(checks: readonly Check[], engines: readonly string[]): Check[] {
  const key = (c: Check) => {
    const e = engineOf(c, engines);
    const i = e ? engines.indexOf(e) : -1;
    return [i < 0 ? engines.length : i, c.optional ? 1 : 0, fixRank(c, engines)];
  };
  return checks
    .map((c, n) => ({ c, n, k: key(c) }))
    .sort((a, b) => a.k[0] - b.k[0] || a.k[1] - b.k[1] || a.k[2] - b.k[2] || a.n - b.n)
    .map((x) => x.c);
}

export const failing = (c: Check) => c.status !== 'ok';
// Failing checks the daemon can fix itself, and those only the user can.
export const fixable = (c: Check) => failing(c) && Boolean(c.installable);
export const yourTurn = (c: Check) => failing(c) && !c.installable && (c.commands?.length ?? 0) > 0;

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

// runFix runs one check's installer on the streamed route, handing every
// piece of output to onText, and judges the whole.
export async function runFix(
  id: string,
  timezone: string,
  onText: (text: string) => void,
  fetchFn: Fetch = (u, i) => fetch(u, i),
): Promise<Verdict> {
  let out = '';
  try {
    const res = await fetchFn('/api/setup/install?stream=1', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id, timezone }),
    });
    if (!res.ok || !res.body) {
      const text = (await res.text().catch(() => '')).trim();
      return { ok: false, message: text || `HTTP ${res.status}` };
    }
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      out += decoder.decode(value, { stream: true });
      onText(out);
    }
    out += decoder.decode();
    onText(out);
  } catch (e) {
    return { ok: false, message: t('setup.lostConnection', e instanceof Error ? e.message : String(e)) };
  }
  return setupVerdict(out);
}

// ---- the homelab folder presets of the storage step

export const PRESETS = ['Movies', 'TV', 'Music', 'Downloads', 'Books', 'Photos'] as const;
export type FolderSet = { id: string; name: string; folders: string[]; match?: string };

const presetOf = (s: FolderSet) => PRESETS.find((p) => p.toLowerCase() === s.name.trim().toLowerCase());

// presetFolders gives each preset the first folder of the set of that name.
export function presetFolders(sets: readonly FolderSet[]): Record<string, string> {
  const typed: Record<string, string> = {};
  for (const s of sets) {
    const p = presetOf(s);
    if (p && s.folders[0] && !(p in typed)) typed[p] = s.folders[0];
  }
  return typed;
}

// withPresets gives the folder sets to store: the existing ones in their
// order, a preset's set with its typed folder in place of its first (its
// other folders, id and match kept), and a new set for each preset typed
// that had none. A preset left empty changes nothing: the wizard never
// removes a set.
export function withPresets(sets: readonly FolderSet[], typed: Record<string, string>): FolderSet[] {
  const seen = new Set<string>();
  const out = sets.map((s) => {
    const p = presetOf(s);
    const folder = p ? (typed[p] ?? '').trim() : '';
    if (!p || seen.has(p)) return s;
    seen.add(p);
    if (!folder || folder === s.folders[0]) return s;
    return { ...s, folders: [folder, ...s.folders.slice(1).filter((f) => f !== folder)] };
  });
  for (const p of PRESETS) {
    const folder = (typed[p] ?? '').trim();
    if (folder && !seen.has(p)) out.push({ id: '', name: p, folders: [folder] });
  }
  return out;
}
