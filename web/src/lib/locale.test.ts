import { describe, expect, it } from 'vitest';
import { browserLocale, chooseLocale } from './locale';

describe('language choice', () => {
  const rows: [string | null, string[], string][] = [
    [null, ['fr-CA'], 'fr'],
    [null, ['de-DE', 'fr'], 'fr'],
    [null, ['de'], 'en'],
    [null, [], 'en'],
    [null, ['FR-fr'], 'fr'],
    ['en', ['fr-FR'], 'en'],
    ['fr', ['en-US'], 'fr'],
    ['de', ['fr'], 'fr'], // a stored language we do not speak is ignored
  ];
  it.each(rows)('stored %j, browser %j', (stored, prefs, want) => {
    expect(chooseLocale(stored, prefs)).toBe(want);
  });
  it('stores English only when the browser would not give it', () => {
    expect(browserLocale(['fr-FR', 'en'])).toBe('fr');
  });
});
