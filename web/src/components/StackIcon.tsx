import { stackPath } from '../lib/api';
import type { StackEntry } from '../lib/stacks';

// A stack's icon: its own file, else the catalog icon of its app id or of
// its display name, else its first letter.
export function StackIcon({ stack, icons }: { stack: StackEntry; icons: Record<string, string> }) {
  let src = '';
  if (stack.icon) src = stackPath(stack.name, 'icon') + '?v=' + encodeURIComponent(stack.icon);
  else {
    const app = stack.state?.origin?.app_id;
    src = (app && icons[app]) || icons[(stack.displayName || stack.name).toLowerCase()] || '';
  }
  if (src) return <img class="stack-icon" src={src} alt="" width={28} height={28} loading="lazy" />;
  return (
    <span class="stack-icon letter" aria-hidden="true">
      {(stack.displayName || stack.name).slice(0, 1).toUpperCase()}
    </span>
  );
}
