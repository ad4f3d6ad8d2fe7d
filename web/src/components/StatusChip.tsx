import type { StackEntry } from '../lib/stacks';
import { chipLabel, chipOf } from '../lib/status';

export function StatusChip({ stack }: { stack: StackEntry }) {
  const chip = chipOf(stack);
  return (
    <span class={`chip chip-${chip.kind}${chip.problem ? ' chip-problem' : ''}`} data-chip={chip.kind}>
      {chipLabel(stack, chip)}
    </span>
  );
}
