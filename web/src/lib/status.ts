// The status chip of a stack: what the list and the stack page say about it
// in one word. A stopped stack is told apart by what the daemon knows of it:
// its last operation failed, the user stopped it (or wanted it running and it
// went down), or it was never started at all.
import { t } from './i18n';
import { bannerFailure, busyLabel, failureTitle, type StackLike } from './ops';

export type ChipKind = 'busy' | 'checking' | 'running' | 'partial' | 'failed' | 'stopped' | 'notStarted' | 'unknown';

// problem marks a chip that needs the user's attention beyond its word.
export type Chip = { kind: ChipKind; problem: boolean };

export function chipOf(s: StackLike): Chip {
  if (s.busy) return { kind: 'busy', problem: false };
  const st = s.status;
  if (!st?.state || (st.state === 'unknown' && st.staleSince)) return { kind: 'checking', problem: false };
  switch (st.state) {
    case 'running':
      return { kind: 'running', problem: false };
    case 'partial':
      return { kind: 'partial', problem: true };
    case 'stopped': {
      if (bannerFailure(s)) return { kind: 'failed', problem: true };
      const desired = s.state?.desired_state ?? '';
      if (desired === 'running') return { kind: 'stopped', problem: true };
      const started = desired !== '' || (st.containers ?? []).length > 0;
      return { kind: started ? 'stopped' : 'notStarted', problem: false };
    }
    default:
      return { kind: 'unknown', problem: false };
  }
}

export function chipLabel(s: StackLike, chip: Chip = chipOf(s)): string {
  return chip.kind === 'busy' ? busyLabel(s.busy ?? '') : t('status.' + chip.kind);
}

// failureText is the failure a stack's card tells of: the page's own failed
// run when there is one, else the daemon's recorded last failure; nothing
// while an operation runs.
export function failureText(s: StackLike, op: { state: string; message: string; action?: string } | undefined): string {
  if (op?.state === 'running' || op?.state === 'watching') return '';
  const f = op?.state === 'error' ? { action: op.action ?? '', message: op.message } : bannerFailure(s);
  if (!f) return '';
  return f.message ? t('failure.line', failureTitle(f.action), f.message) : failureTitle(f.action);
}
