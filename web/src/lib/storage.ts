// What the interface remembers per browser, in local storage. A storage that
// fails (private mode, quota, disabled) is ignored and the default used.

export function readKey(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* storage unavailable: the choice lasts for this page only */
  }
}

export function removeKey(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* ignored */
  }
}

export function readJSON<T>(key: string, fallback: T, valid: (v: unknown) => boolean): T {
  const raw = readKey(key);
  if (raw === null) return fallback;
  try {
    const v = JSON.parse(raw);
    return valid(v) ? (v as T) : fallback;
  } catch {
    return fallback;
  }
}

export function readChoice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const v = readKey(key);
  return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

// readSize reads a stored pixel size, kept within [min, max]; an absent or
// unreadable value gives the default.
export function readSize(key: string, fallback: number, min: number, max: number): number {
  const raw = readKey(key);
  const n = raw === null ? NaN : Number.parseInt(raw, 10);
  if (!Number.isFinite(n)) return fallback;
  return clamp(n, min, max);
}

export function clamp(n: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, n));
}

export const isObject = (v: unknown) => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isStringList = (v: unknown) => Array.isArray(v) && v.every((x) => typeof x === 'string');

export const DRAWER_TABS = ['output', 'logs', 'shell'] as const;
export type DrawerTab = (typeof DRAWER_TABS)[number];

// A tab stored by an older page as "terminal" opens on the output.
export function readDrawerTab(): DrawerTab {
  return readChoice('quorl.drawerTab', DRAWER_TABS, 'output');
}
