// The message catalogues of the chosen language, loaded once at start, and
// the functions that turn a key and its arguments into text. Every text the
// user sees goes through here.
import type { Compiled, Part } from '../../tools/messages';
import type { Locale } from './locale';

type Catalog = Record<string, Compiled>;

const loaders: Record<Locale, { main: () => Promise<{ default: Catalog }>; helpers: () => Promise<{ default: Catalog }> }> = {
  en: {
    main: () => import('virtual:quorl-messages/main/en'),
    helpers: () => import('virtual:quorl-messages/helpers/en'),
  },
  fr: {
    main: () => import('virtual:quorl-messages/main/fr'),
    helpers: () => import('virtual:quorl-messages/helpers/fr'),
  },
};

let messages: Catalog = {};
let current: Locale = 'en';

export async function loadMessages(locale: Locale): Promise<void> {
  const [main, helpers] = await Promise.all([loaders[locale].main(), loaders[locale].helpers()]);
  messages = { ...helpers.default, ...main.default };
  current = locale;
}

// setMessages installs a catalogue directly (tests).
export function setMessages(catalog: Catalog, locale: Locale = 'en'): void {
  messages = catalog;
  current = locale;
}

export function locale(): Locale {
  return current;
}

export type Arg = string | number;

function flatten(parts: Part[], args: readonly Arg[]): string {
  let out = '';
  for (const p of parts) {
    if (typeof p === 'string') out += p;
    else if (typeof p === 'number') out += String(args[p] ?? '');
    else out += flatten(p[1], args);
  }
  return out;
}

// t gives the text of a key with its arguments; a slot gives its own text.
// A missing key shows the key itself, which the catalogue test prevents.
export function t(key: string, ...args: Arg[]): string {
  const m = messages[key];
  if (m === undefined) return key;
  if (typeof m === 'string') return m;
  return flatten(m, args);
}

// rich renders a message with slots: slots[n] receives the slot's own text.
export function rich<N>(
  key: string,
  args: readonly Arg[],
  slots: Record<number, (text: string) => N>,
): (string | N)[] {
  const m = messages[key];
  if (m === undefined) return [key];
  if (typeof m === 'string') return [m];
  const out: (string | N)[] = [];
  for (const p of m) {
    if (typeof p === 'string') out.push(p);
    else if (typeof p === 'number') out.push(String(args[p] ?? ''));
    else {
      const text = flatten(p[1], args);
      const slot = slots[p[0]];
      out.push(slot ? slot(text) : text);
    }
  }
  return out;
}
