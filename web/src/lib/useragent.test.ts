import { beforeAll, describe, expect, it } from 'vitest';
import { browserLabel, lastUsed } from './useragent';
import { useLanguage } from './testing';

beforeAll(() => useLanguage('en'));

describe('browserLabel', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36', 'Chrome on Linux'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36', 'Chrome on Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0', 'Edge on Windows'],
    ['Mozilla/5.0 (X11; FreeBSD amd64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox on FreeBSD'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36', 'Chrome on Android'],
    ['Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0', 'Firefox on Android'],
    // A system not in the list names the browser alone.
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15', 'Safari'],
    ['curl/8.5.0', 'Unknown browser'],
    ['', 'Unknown browser'],
  ])('%s', (ua, want) => {
    expect(browserLabel(ua)).toBe(want);
  });
});

describe('lastUsed', () => {
  const now = new Date('2026-12-12T18:00:00Z');
  it.each([
    ['2026-12-12T17:59:40Z', 'just now'],
    ['2026-12-12T17:55:00Z', '5 min ago'],
    ['2026-12-12T17:00:59Z', '59 min ago'],
    ['2026-12-12T16:59:00Z', '1 h ago'],
    ['2026-12-10T18:00:00Z', '48 h ago'],
    ['not a time', 'not a time'],
  ])('%s', (at, want) => {
    expect(lastUsed(at, now)).toBe(want);
  });
});
