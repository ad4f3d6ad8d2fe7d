import { describe, expect, it } from 'vitest';
import { emptyState, matches, normalise, offeredBy, storeView, type AppEntry } from './appstore';

const app = (id: string, extra: Partial<AppEntry> = {}): AppEntry => ({ id, name: id, ...extra });

describe('store search', () => {
  it.each([
    ['media_server', true],
    ['MEDIA-server', true],
    ['media   server', true],
    ['video', true], // category
    ['transcoder', true], // a part's name
    ['ms', true], // the id
    ['music', false],
  ])('%s finds Media Server: %s', (q, want) => {
    const a = app('ms', { name: 'Media Server', category: 'Video', parts: [{ id: 'tc', name: 'Transcoder' }] });
    expect(matches(a, q)).toBe(want);
  });
  it('normalises runs of dashes, underscores and blanks', () => expect(normalise(' A_-_b  c ')).toBe('a b c'));
});

describe('architecture filter', () => {
  const apps = [
    app('any'),
    app('amd', { architectures: ['amd64'] }),
    app('both', { architectures: ['amd64', 'arm64'] }),
    app('amd2', { architectures: ['amd64'], category: 'Tools' }),
  ];
  it.each([
    ['arm64', false, ['any', 'both'], 2],
    ['arm64', true, ['any', 'amd', 'both', 'amd2'], 2],
    ['amd64', false, ['any', 'amd', 'both', 'amd2'], 0],
    ['', false, ['any', 'amd', 'both', 'amd2'], 0],
  ])('on %s (show all %s) lists %j and hides %d', (arch, showAll, ids, hidden) => {
    const v = storeView(apps, { query: '', category: '', arch, showAll });
    expect(v.shown.map((a) => a.id)).toEqual(ids);
    expect(v.hidden).toBe(hidden);
    expect(v.total).toBe(4);
  });
  it('counts only the hidden apps that the search and category keep', () => {
    expect(storeView(apps, { query: '', category: 'Tools', arch: 'arm64', showAll: false }).hidden).toBe(1);
  });
});

describe('empty catalog states', () => {
  const apps = [app('a')];
  it.each<[number, AppEntry[] | null, Parameters<typeof emptyState>[2], ReturnType<typeof emptyState>]>([
    [200, apps, [{ id: 'c', enabled: true }], null],
    [200, apps, [{ id: 'c', enabled: false }, { id: 'local', enabled: true, builtin: true }], null], // the seed's apps
    [200, [], [], 'none'],
    [200, [], [{ id: 'local', enabled: true, builtin: true }], 'none'],
    [200, [], [{ id: 'c', enabled: false }, { id: 'local', enabled: true, builtin: true }], 'off'],
    [404, null, [{ id: 'c', enabled: true }], 'notFetched'],
    [200, [], [{ id: 'c', enabled: true }], 'notFetched'],
    [500, null, [{ id: 'c', enabled: true }], 'unavailable'],
    [0, null, null, 'unavailable'],
  ])('status %d with %j and catalogs %j is %s', (status, list, cats, want) => expect(emptyState(status, list, cats)).toBe(want));
});

describe('several catalogs', () => {
  it('names the catalogs only when more than one offers the app', () => {
    expect(offeredBy(app('a', { sources: [{ catalog_name: 'One' }] }))).toEqual([]);
    expect(offeredBy(app('a', { sources: [{ catalog_name: 'One' }, { catalog: 'two' }] }))).toEqual(['One', 'two']);
  });
});
