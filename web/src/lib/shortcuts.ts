// Keyboard shortcuts: single keys and "g" sequences that expire after 1.5 s.
// The clock is injected so the expiry can be tested.
export const G_TIMEOUT = 1500;

export type ShortcutAction =
  | { kind: 'help' }
  | { kind: 'search' }
  | { kind: 'go'; fragment: string }
  | { kind: 'refresh' }
  | { kind: 'escape' };

const GO: Record<string, string> = {
  s: '#/stacks',
  a: '#/store',
  n: '#/networks',
  v: '#/volumes',
  y: '#/system',
  ',': '#/settings',
};

export type KeyInfo = { key: string; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean; target?: unknown };

function typing(target: unknown): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null;
  if (!el) return false;
  const tag = (el.tagName ?? '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || !!el.isContentEditable;
}

export class Shortcuts {
  private gAt: number | null = null;
  constructor(private readonly now: () => number = () => Date.now()) {}

  handle(ev: KeyInfo): ShortcutAction | null {
    if (ev.ctrlKey || ev.altKey || ev.metaKey || typing(ev.target)) return null;
    if (this.gAt !== null) {
      const fresh = this.now() - this.gAt <= G_TIMEOUT;
      this.gAt = null;
      if (fresh && GO[ev.key]) return { kind: 'go', fragment: GO[ev.key] };
      if (fresh) return null;
    }
    switch (ev.key) {
      case 'g':
        this.gAt = this.now();
        return null;
      case '?':
        return { kind: 'help' };
      case '/':
        return { kind: 'search' };
      case 'r':
        return { kind: 'refresh' };
      case 'Escape':
        return { kind: 'escape' };
      default:
        return null;
    }
  }
}
