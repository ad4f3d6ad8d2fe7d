// The Adopt screen's logic: what it posts for an entry, how it judges the
// start it makes itself after a replacement, and the words of "Adopt all".
import { request, stackPath, type Answer } from './api';
import { t } from './i18n';
import { answerProblem } from './ops';

// One entry of GET /api/adopt.
export type Candidate = {
  id: string;
  name: string;
  image: string;
  state: string;
  engine: string;
  project?: string;
  composeFiles?: string[];
  workDir?: string;
  services?: string[];
  service?: string;
  compose?: string;
  notes?: string[];
  error?: string;
};

// The adopt answer.
export type Adopted = { id: string; notes: string[] | null; replaced: boolean; service: string; started: boolean };

export const isProject = (c: Candidate) => (c.composeFiles?.length ?? 0) > 0;

// A compose project is named by its id, everything else by its name.
export function adoptBody(c: Candidate, replace: boolean) {
  return { container: isProject(c) ? c.id : c.name, engine: c.engine, replace };
}

// What "Adopt all" takes: every entry with a proposal that is not a project.
export function adoptAllItems(list: Candidate[]): Candidate[] {
  return list.filter((c) => !c.error && !isProject(c));
}

// The first line that begins "[error]" (any letter case), as its message
// without the marker, an optional ":" and blanks; "failed" when nothing is
// left; null when there is none.
export function errorLine(text: string): string | null {
  for (const line of text.split(/\r?\n/)) {
    if (!line.toLowerCase().startsWith('[error]')) continue;
    return line.slice('[error]'.length).replace(/^\s*:?\s*/, '').trim() || t('failure.failed');
  }
  return null;
}

// The verdict on the answer of a stack's up route: null when it started,
// else "start <name>: <why>".
export function startFailure(name: string, a: Pick<Answer<unknown>, 'ok' | 'status' | 'text'>): string | null {
  if (!a.ok) return `start ${name}: ${answerProblem(a)}`;
  const line = errorLine(a.text);
  return line === null ? null : `start ${name}: ${line}`;
}

export type Outcome = { stack: string; notes: string[]; error?: string; startError?: string };

// Adopts one entry. When a running container was replaced and the daemon did
// not start the new stack, the screen starts it itself and judges the answer.
export async function adoptOne(c: Candidate, replace: boolean, send: typeof request = request): Promise<Outcome> {
  const a = await send<Adopted>('POST', '/api/adopt', adoptBody(c, replace));
  if (!a.ok || !a.data) {
    return { stack: '', notes: [], error: answerProblem(a) };
  }
  const out: Outcome = { stack: a.data.id, notes: a.data.notes ?? [] };
  if (replace && c.state === 'running' && !a.data.started) {
    const up = await send('POST', stackPath(a.data.id, 'up'));
    const failed = startFailure(a.data.id, up);
    if (failed) out.startError = failed;
  }
  return out;
}

export const progressText = (i: number, n: number, name: string) => `${i} / ${n}: ${name}`;

export function endReport(done: number, failed: number): string {
  return failed === 0 ? t('adoptScreen.allDone', done) : t('adoptScreen.allSome', done, failed);
}
