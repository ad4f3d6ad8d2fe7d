// The theme: dark or light, from the stored choice or the system's
// preference; the toggle stores the choice. The inline script of index.html
// applies the same rule before the stylesheet paints.
import { readKey, writeKey } from './storage';

export type Theme = 'light' | 'dark';
const KEY = 'quorl-theme';

function systemTheme(): Theme {
  return globalThis.matchMedia?.('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
}

export function storedTheme(): Theme | null {
  const v = readKey(KEY);
  return v === 'light' || v === 'dark' ? v : null;
}

export function currentTheme(): Theme {
  return storedTheme() ?? systemTheme();
}

export function applyTheme(theme: Theme) {
  document.documentElement.setAttribute('data-theme', theme);
}

export function chooseTheme(theme: Theme) {
  writeKey(KEY, theme);
  applyTheme(theme);
}

// While nothing is stored, follow the system's preference as it changes.
export function followSystem(onChange: (t: Theme) => void): () => void {
  const mq = globalThis.matchMedia?.('(prefers-color-scheme: light)');
  if (!mq) return () => {};
  const handler = () => {
    if (storedTheme() === null) {
      const t = systemTheme();
      applyTheme(t);
      onChange(t);
    }
  };
  mq.addEventListener('change', handler);
  return () => mq.removeEventListener('change', handler);
}
