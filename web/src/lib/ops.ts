// How the interface reads an operation's output: whether it failed and why,
// the short progress phrase beside a running operation, and the one-line
// problem of a stack. The failure rule is the daemon's: a stream failed when
// one of its lines begins with "[error]".
import { t } from './i18n';

const ANSI = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;
export function stripAnsi(s: string): string {
  return s.replace(ANSI, '');
}

export function lines(text: string): string[] {
  return text.split(/\r?\n/);
}

// failureOf judges a finished stream: null when it succeeded, else the
// message of its first "[error]" line ("failed" when that line says nothing).
export function failureOf(output: string): string | null {
  for (const line of lines(output)) {
    if (!line.startsWith('[error]')) continue;
    const msg = line.slice('[error]'.length).replace(/^\s*:?\s*/, '').trim();
    return msg || t('failure.failed');
  }
  return null;
}

// streamVerdict judges a finished install or fix stream the way the daemon
// judges every operation: any line that begins with "[error]" is a failure
// (its message as failureOf gives it), whatever follows it; otherwise a last
// non-empty line "[done]" is success, and anything else means the stream
// stopped before the operation said how it ended.
export type StreamVerdict = { state: 'done' } | { state: 'error'; message: string } | { state: 'ended' };

export function streamVerdict(output: string): StreamVerdict {
  const failure = failureOf(output);
  if (failure !== null) return { state: 'error', message: failure };
  const last = lines(output)
    .map((l) => l.trim())
    .filter(Boolean)
    .pop();
  return last === '[done]' ? { state: 'done' } : { state: 'ended' };
}

// The message of a failure answer: its first two non-empty lines joined by a
// blank and cut to 240 characters, or "HTTP <status>".
export function answerMessage(text: string, status: number): string {
  const first = lines(text)
    .map((l) => l.trim())
    .filter(Boolean)
    .slice(0, 2)
    .join(' ');
  return first ? first.slice(0, 240) : `HTTP ${status}`;
}

// The message of a failed answer, or that the daemon did not answer at all.
export function answerProblem(a: { status: number; text: string }): string {
  return a.status === 0 ? t('api.noAnswer') : answerMessage(a.text, a.status);
}

// The message of a failure to reach the daemon: the error's first line.
export function networkMessage(err: unknown): string {
  const s = err instanceof Error ? err.message : String(err ?? '');
  const first = lines(s)[0]?.trim() ?? '';
  return first ? first.slice(0, 160) : t('failure.other');
}

export const CHECKING_LINE = /^\[quorl\] checking .+ up for /m;

export function busyLabel(action: string): string {
  switch (action) {
    case 'install':
    case 'installing':
      return t('busy.install');
    case 'up':
      return t('busy.up');
    case 'update':
      return t('busy.update');
    case 'restart':
      return t('busy.restart');
    case 'down':
      return t('busy.down');
    case 'delete':
    case 'deleting':
      return t('busy.deleting');
    default:
      return t('busy.other', action);
  }
}

const PULL = /^\$ (?:podman pull|buildah pull(?: --policy \w+)?) (\S+)/;
const STEP = /^\[(\d+)\/(\d+)\] (Creating|Starting) (\S+)/;

function shortImage(image: string): string {
  let s = image.split('@')[0];
  s = s.slice(s.lastIndexOf('/') + 1);
  return s.endsWith(':latest') ? s.slice(0, -':latest'.length) : s;
}

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function hasWord(args: string, word: string): boolean {
  return args.split(/\s+/).includes(word);
}

// progressPhrase reads the output from its last line up and gives the phrase
// of the first line that says what is going on, or "" when none does.
export function progressPhrase(output: string): string {
  const all = lines(stripAnsi(output));
  let still = '';
  for (let i = all.length - 1; i >= 0; i--) {
    const line = all[i];
    if (line.startsWith('[quorl] still ')) {
      const m = / · (\S+)/.exec(line);
      if (m && !still) still = m[1];
      continue;
    }
    const pull = PULL.exec(line);
    if (pull) {
      const image = pull[1];
      const sizeRe = new RegExp(`^\\[quorl\\] pulling ${escapeRe(image)}: (\\d+(?:\\.\\d+)? \\S+) in`);
      let size = '';
      for (const l of all) {
        const m = sizeRe.exec(l);
        if (m) size = m[1];
      }
      const extra = [size, still].filter(Boolean).join(', ');
      return extra ? t('progress.downloadingMore', shortImage(image), extra) : t('progress.downloading', shortImage(image));
    }
    if (line.includes('Writing manifest')) return t('progress.saving');
    const step = STEP.exec(line);
    if (step) {
      const key = step[3] === 'Creating' ? 'progress.building' : 'progress.starting';
      return t(key, step[4], step[1], step[2]);
    }
    if (line.startsWith('$ podman-compose')) {
      const args = line.slice('$ podman-compose'.length);
      if (hasWord(args, 'up')) return t('progress.creating');
      if (hasWord(args, 'down')) return t('progress.removing');
    } else if (line.startsWith('$ appjail-director')) {
      const args = line.slice('$ appjail-director'.length);
      if (hasWord(args, 'up')) return t('progress.buildingJails');
      if (hasWord(args, 'down')) return t('progress.removingJails');
    } else if (line.startsWith('$ podman ')) {
      if (line.includes(' start ')) return t('progress.startingContainers');
      if (line.includes(' stop ')) return t('progress.stoppingContainers');
    }
  }
  return '';
}

export type Container = { name: string; service?: string; state?: string; detail?: string; ports?: { hostPort: number; containerPort: number; protocol?: string }[] | null };
export type Failure = { action: string; at?: string; message?: string };
export type StackLike = {
  name: string;
  busy?: string;
  status?: { state?: string; containers?: Container[] | null; staleSince?: string };
  state?: { desired_state?: string; last_failure?: Failure | null } | null;
};

// problemLine gives the stack's problem, as text that follows its name, or "".
// A recorded failure counts only when the state itself shows no problem.
export function problemLine(s: StackLike): string {
  if (s.busy) return '';
  if (s.state?.desired_state === 'stopped') return '';
  const state = s.status?.state ?? '';
  const containers = s.status?.containers ?? [];
  let line = '';
  if (state === 'running' || state === '') {
    if (containers.some((c) => /crash|restart/i.test(`${c.state ?? ''} ${c.detail ?? ''}`))) line = t('problem.restarting');
  } else if (state === 'partial') {
    const down = containers.filter((c) => c.state !== 'running');
    if (down.length > 0 && down.every((c) => c.state === 'crashed' || (c.detail ?? '').startsWith('crash-looping'))) {
      line = t('problem.restarting');
    } else {
      line = t('problem.partlyDown', down.map((c) => c.service || c.name).join(', '));
    }
  } else if (state === 'stopped') {
    // Stopped is a problem only for a stack meant to run: one never started
    // (no desired state yet) is as the user left it.
    if (s.state?.desired_state === 'running') line = t('problem.stopped');
  } else {
    line = t('problem.state', state);
  }
  if (line) return line;
  const f = s.state?.last_failure;
  if (f && f.action !== 'health') return t(failureProblemKey(f.action));
  return '';
}

function failureProblemKey(action: string): string {
  switch (action) {
    case 'update':
      return 'problem.couldNotUpdate';
    case 'up':
    case 'start':
      return 'problem.couldNotStart';
    case 'start on boot':
      return 'problem.bootFailed';
    case 'install':
      return 'problem.didNotInstall';
    case 'down':
    case 'stop':
      return 'problem.couldNotStop';
    case 'restart':
      return 'problem.couldNotRestart';
    default:
      return 'problem.actionFailed';
  }
}

export function failureTitle(action: string): string {
  switch (action) {
    case 'update':
      return t('failure.update');
    case 'up':
    case 'start':
      return t('failure.start');
    case 'start on boot':
      return t('failure.boot');
    case 'install':
      return t('failure.install');
    case 'down':
    case 'stop':
      return t('failure.stop');
    case 'restart':
      return t('failure.restart');
    default:
      return t('failure.other');
  }
}

// The banner shows a recorded failure other than a health recovery.
export function bannerFailure(s: StackLike): Failure | null {
  const f = s.state?.last_failure;
  if (!f || f.action === 'health' || s.busy) return null;
  return f;
}
