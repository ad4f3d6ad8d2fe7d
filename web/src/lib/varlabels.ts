// The labels the editors show after every ${...} reference: what the
// variable gives with the stack's .env, and the variables panel's lists.
import { readEnv } from './envfile';

export type Ref = { name: string; op: string; rest: string; from: number; to: number };
export type LabelKind = 'value' | 'empty' | 'default' | 'unset';
export type Label = { kind: LabelKind; value?: string };

const OPS = [':-', ':?', ':+', '-', '?', '+', ':'];
const SECRET = /pass|secret|token|key|credential|auth/i;
const MAX_SHOWN = 40;

// refsIn finds the references of one text (a line): ${NAME}, ${NAME-x},
// ${NAME:-x} and the other operators. "$${" is an escaped dollar sign.
export function refsIn(text: string, offset = 0): Ref[] {
  const out: Ref[] = [];
  let i = text.indexOf('${');
  while (i >= 0) {
    const end = text.indexOf('}', i + 2);
    if (end < 0) break;
    let dollars = 0;
    for (let j = i - 1; j >= 0 && text[j] === '$'; j--) dollars++;
    const m = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i + 2, end));
    if (dollars % 2 === 0 && m) {
      const after = text.slice(i + 2 + m[0].length, end);
      const op = OPS.find((o) => after.startsWith(o)) ?? '';
      if (op || after === '') out.push({ name: m[0], op, rest: after.slice(op.length), from: offset + i, to: offset + end + 1 });
    }
    i = text.indexOf('${', end + 1);
  }
  return out;
}

export function labelFor(ref: Pick<Ref, 'name' | 'op' | 'rest'>, env: Map<string, string>): Label {
  const v = env.get(ref.name);
  const set = v !== undefined;
  if (ref.op === '+' || ref.op === ':+') {
    if (set && (ref.op === '+' || v !== '')) return { kind: 'value', value: ref.rest };
    return { kind: 'default' };
  }
  if (set && v !== '') return { kind: 'value', value: v };
  if (set && !(ref.op.startsWith(':') && ref.op !== ':')) return { kind: 'empty' };
  if (ref.op === '-' || ref.op === ':-' || ref.op === ':') return { kind: 'default', value: ref.rest };
  return { kind: 'unset' };
}

export function isSecretName(name: string): boolean {
  return SECRET.test(name);
}

// shownValue is a value as a label shows it: six dots for a secret, cut
// after 40 characters.
export function shownValue(name: string, value: string): string {
  if (isSecretName(name)) return '••••••';
  return value.length > MAX_SHOWN ? value.slice(0, MAX_SHOWN) + '…' : value;
}

// Lines of x-quorl blocks (the daemon's own keys) do not use variables.
function usingLines(text: string): string[] {
  const out: string[] = [];
  let blockIndent = -1;
  for (const line of text.split('\n')) {
    const indent = line.length - line.trimStart().length;
    if (blockIndent >= 0) {
      if (line.trim() === '' || indent > blockIndent) continue;
      blockIndent = -1;
    }
    if (/^\s*x-quorl[\w-]*\s*:/.test(line)) {
      blockIndent = indent;
      continue;
    }
    out.push(line);
  }
  return out;
}

const ALWAYS_USED = new Set(['DIRECTOR_PROJECT', 'COMPOSE_PROJECT_NAME', 'COMPOSE_PROFILES']);

export type VarRow = { name: string; label: Label; ref: Ref };
export type VarSummary = { rows: VarRow[]; missing: string[]; unused: string[] };

// summarize gives the variables panel: each distinct reference once, the
// unset ones first; the missing names; the .env names the file does not use.
export function summarize(text: string, envText: string, env: Map<string, string>): VarSummary {
  const seen = new Map<string, VarRow>();
  for (const r of refsIn(text)) {
    if (!seen.has(r.name)) seen.set(r.name, { name: r.name, label: labelFor(r, env), ref: r });
  }
  const all = [...seen.values()];
  const rows = [...all.filter((r) => r.label.kind === 'unset'), ...all.filter((r) => r.label.kind !== 'unset')];
  const missing = rows.filter((r) => r.label.kind === 'unset').map((r) => r.name);
  let unused: string[] = [];
  if (!/^\s*env_file\s*:/m.test(text)) {
    const used = new Set<string>();
    for (const line of usingLines(text)) {
      for (const r of refsIn(line)) used.add(r.name);
      for (const m of line.matchAll(/(?<!\$)\$([A-Za-z_][A-Za-z0-9_]*)/g)) used.add(m[1]);
    }
    unused = [...readEnv(envText).keys()].filter((name) => !used.has(name) && !ALWAYS_USED.has(name));
  }
  return { rows, missing, unused };
}

// The lines the add button appends for the missing names.
export function addMissing(envText: string, missing: string[]): string {
  if (missing.length === 0) return envText;
  const rest = envText.replace(/\s+$/, '');
  return (rest ? rest + '\n' : '') + missing.map((n) => n + '=').join('\n') + '\n';
}

// LineRefs keeps the references of each line text it saw, so that a
// keystroke recomputes only the line it changed; the labels themselves are
// cheap and follow the environment.
export class LineRefs {
  private cache = new Map<string, Ref[]>();
  get(line: string): Ref[] {
    let r = this.cache.get(line);
    if (!r) {
      r = refsIn(line);
      if (this.cache.size > 20000) this.cache.clear();
      this.cache.set(line, r);
    }
    return r;
  }
}
