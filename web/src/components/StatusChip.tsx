import { t } from '../lib/i18n';
import { busyLabel } from '../lib/ops';
import type { StackEntry } from '../lib/stacks';

export function statusOf(s: StackEntry): string {
  const st = s.status;
  if (!st?.state || (st.state === 'unknown' && st.staleSince)) return 'checking';
  return st.state;
}

export function StatusChip({ stack }: { stack: StackEntry }) {
  if (stack.busy) return <span class="chip chip-busy">{busyLabel(stack.busy)}</span>;
  const st = statusOf(stack);
  const key = ['running', 'stopped', 'partial', 'checking'].includes(st) ? st : 'unknown';
  return <span class={`chip chip-${key}`}>{t('status.' + key)}</span>;
}
