import { beforeAll, describe, expect, it } from 'vitest';
import { useLanguage } from './testing';
import { clock, timeLocale, when } from './time';

beforeAll(() => useLanguage('en'));

// Intl separates "PM" with a narrow no-break space in recent versions.
const plain = (s: string) => s.replace(/[\u202f\u00a0]/g, ' ');

describe('time by language', () => {
  const afternoon = new Date(2026, 11, 12, 14, 5, 9);
  const morning = new Date(2026, 11, 12, 9, 7, 0);
  const rows: [string, 'en' | 'fr', string[], Date, boolean, string][] = [
    ['French', 'fr', ['en-US'], afternoon, false, '14:05'],
    ['French with seconds', 'fr', ['en-US'], afternoon, true, '14:05:09'],
    ['French in the morning', 'fr', ['fr-FR'], morning, false, '09:07'],
    ['French from a Canadian browser', 'fr', ['fr-CA'], afternoon, false, '14 h 05'],
    ['English from an American browser', 'en', ['en-US', 'fr'], afternoon, false, '2:05 PM'],
    ['English from a British browser', 'en', ['en-GB'], afternoon, false, '14:05'],
    ['English from a French browser', 'en', ['fr-FR'], afternoon, true, '2:05:09 PM'],
  ];
  it.each(rows)('%s', (_, lang, preferred, d, seconds, want) => {
    expect(plain(clock(d, { lang, preferred, seconds }))).toBe(want);
  });

  it('takes the tag of the interface language only', () => {
    expect(timeLocale('fr', ['en-US', 'fr-CA'])).toBe('fr-CA');
    expect(timeLocale('fr', ['en-US'])).toBe('fr');
    expect(timeLocale('en', [])).toBe('en');
  });

  it('gives the day too when it is not today', () => {
    const now = new Date(2026, 11, 12, 18, 0, 0);
    const at = (d: Date) => d.toISOString();
    expect(plain(when(at(new Date(2026, 11, 12, 14, 5)), now, { lang: 'fr', preferred: [] }))).toBe('14:05');
    expect(plain(when(at(new Date(2026, 11, 3, 14, 5)), now, { lang: 'fr', preferred: [] }))).toBe('3 déc. 14:05');
    expect(plain(when(at(new Date(2026, 11, 3, 14, 5)), now, { lang: 'en', preferred: ['en-US'] }))).toBe('Dec 3 2:05 PM');
    expect(when('not a time', now)).toBe('not a time');
    expect(when(undefined, now)).toBe('');
  });
});
