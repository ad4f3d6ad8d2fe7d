// The terminal's colours, taken from the page's theme variables so the
// terminal follows the dark and light themes.
import type { ITheme } from '@xterm/xterm';

function cssVar(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export function terminalTheme(): ITheme {
  return {
    background: cssVar('--color-quorl-inset', '#0b0d11'),
    foreground: cssVar('--color-quorl-fg-body', '#c9cdd6'),
    cursor: cssVar('--color-quorl-accent', '#4c8dff'),
    selectionBackground: cssVar('--color-quorl-border', '#2a2f3a'),
    yellow: cssVar('--color-quorl-warning', '#e0a43a'),
    red: cssVar('--color-quorl-danger', '#e5534b'),
    green: cssVar('--color-quorl-success', '#3fb97a'),
    brightBlack: cssVar('--color-quorl-fg-dim', '#6f7686'),
  };
}
