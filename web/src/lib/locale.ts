// Choosing the interface language: the stored choice, else the browser's
// first preferred language that the interface speaks, else English.
import { readKey, removeKey, writeKey } from './storage';

export const LOCALES = ['en', 'fr'] as const;
export type Locale = (typeof LOCALES)[number];
export const LOCALE_NAMES: Record<Locale, string> = { en: 'English', fr: 'Français' };
const KEY = 'quorl-locale';

function supported(tag: string | null | undefined): Locale | null {
  if (!tag) return null;
  const primary = tag.split('-')[0].toLowerCase();
  return (LOCALES as readonly string[]).includes(primary) ? (primary as Locale) : null;
}

// browserLocale is what the browser's preferences alone give.
export function browserLocale(preferred: readonly string[]): Locale {
  for (const tag of preferred) {
    const l = supported(tag);
    if (l) return l;
  }
  return 'en';
}

export function chooseLocale(stored: string | null, preferred: readonly string[]): Locale {
  if (stored && (LOCALES as readonly string[]).includes(stored)) return stored as Locale;
  return browserLocale(preferred);
}

export function preferredLanguages(): readonly string[] {
  const nav = globalThis.navigator;
  if (!nav) return [];
  return nav.languages?.length ? nav.languages : nav.language ? [nav.language] : [];
}

export function currentLocale(): Locale {
  return chooseLocale(readKey(KEY), preferredLanguages());
}

// storeLocale remembers a choice, or forgets it when the browser would give
// the same language anyway, so a later change of the browser still counts.
export function storeLocale(choice: Locale, preferred: readonly string[]): 'stored' | 'removed' {
  if (choice === browserLocale(preferred)) {
    removeKey(KEY);
    return 'removed';
  }
  writeKey(KEY, choice);
  return 'stored';
}
