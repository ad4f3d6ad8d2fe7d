// Times as the interface language writes them: French always on a 24-hour
// clock, English as the browser's own English does (12-hour in the United
// States, 24-hour in Britain). The browser's language tags refine the form
// only when they are of the interface language, so an English browser with
// the interface in French still gets French times.
import { locale, t } from './i18n';
import { preferredLanguages, type Locale } from './locale';

// timeLocale is the tag to format with: the first preferred tag of the
// interface language, else the language itself.
export function timeLocale(lang: Locale, preferred: readonly string[]): string {
  const tag = preferred.find((p) => p.split('-')[0].toLowerCase() === lang);
  return tag ?? lang;
}

function formatter(lang: Locale, preferred: readonly string[], opts: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const o: Intl.DateTimeFormatOptions = { ...opts };
  if (o.hour && lang === 'fr') o.hourCycle = 'h23';
  try {
    return new Intl.DateTimeFormat(timeLocale(lang, preferred), o);
  } catch {
    return new Intl.DateTimeFormat(lang, o); // a malformed browser tag
  }
}

export type TimeOpts = { lang?: Locale; preferred?: readonly string[]; seconds?: boolean };

// clock gives the hours and minutes (and seconds when asked) of a moment.
export function clock(d: Date, o: TimeOpts = {}): string {
  const lang = o.lang ?? locale();
  const f = formatter(lang, o.preferred ?? preferredLanguages(), {
    hour: lang === 'fr' ? '2-digit' : 'numeric',
    minute: '2-digit',
    ...(o.seconds ? { second: '2-digit' } : {}),
  });
  return f.format(d);
}

// when gives the time of a moment on the day `now`, else its month, day
// and time; a text that is not a time comes back as it is.
export function when(at: string | undefined, now: Date = new Date(), o: TimeOpts = {}): string {
  if (!at) return '';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  const time = clock(d, o);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (sameDay) return t('time.today', time);
  const lang = o.lang ?? locale();
  const day = formatter(lang, o.preferred ?? preferredLanguages(), { month: 'short', day: 'numeric' }).format(d);
  return t('time.other', day, time);
}
