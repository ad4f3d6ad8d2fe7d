import { beforeAll, describe, expect, it } from 'vitest';
import { orderChecks, presetFolders, runFix, setupVerdict, withPresets, type Check } from './setup';
import { useLanguage } from './testing';

beforeAll(() => useLanguage('en'));

const ENDED = 'the connection ended before the install finished';

describe('setupVerdict', () => {
  it.each([
    ['installed', '$ pkg install -y podman\nok\n[done]\n', { ok: true }],
    ['done with blank lines after it', 'ok\n[done]\n\n  \n', { ok: true }],
    ['an error line', 'trying\n[error] pkg: no such package\n', { ok: false, message: 'pkg: no such package' }],
    ['an error line with a colon', '[error]: busy\n', { ok: false, message: 'busy' }],
    ['a bare error marker', '[error]\n', { ok: false, message: 'failed' }],
    // The marker counts only in lower case at a line's start.
    ['neither verdict', 'fetching\nunpacking\n', { ok: false, message: ENDED }],
    ['an upper-case marker', '[ERROR] no\n', { ok: false, message: ENDED }],
    ['a marker inside a line', 'see [error] above\n', { ok: false, message: ENDED }],
    ['nothing at all', '', { ok: false, message: ENDED }],
    ['done that is not the last line', '[done]\nmore\n', { ok: false, message: ENDED }],
  ])('%s', (_, output, want) => {
    expect(setupVerdict(output)).toEqual(want);
  });
});

describe('orderChecks', () => {
  const c = (id: string, extra: Partial<Check> = {}): Check => ({ id, name: id, status: 'fail', ...extra });
  const table: Check[] = [
    c('socket', { engine: 'podman', action: 'Enable the podman API service' }),
    c('compose', { engine: 'podman', commands: ['pkg install -y sysutils/podman-compose'] }),
    c('podman', { engine: 'podman', commands: ['pkg install -y podman'] }),
    c('epair', { engine: 'podman', optional: true, action: 'Download the plugin' }),
    c('fdescfs', { engine: 'podman', action: 'Mount fdescfs' }),
    c('dhcp-default', { action: 'Rename ifconfig_DEFAULT' }),
    c('appjail-dns', { engine: 'appjail', action: 'Set up jail DNS' }),
    c('appjail', { commands: ['pkg install -y appjail sysutils/py-director'] }),
    c('appjail-git', { engine: 'appjail', optional: true }),
  ];
  it.each([
    // The daemon sends the checks of the chosen engines and the host-wide ones.
    [['podman'], ['podman', 'compose', 'fdescfs', 'socket', 'epair', 'appjail', 'dhcp-default']],
    [['appjail', 'podman'], ['appjail', 'appjail-dns', 'appjail-git', 'podman', 'compose', 'fdescfs', 'socket', 'epair', 'dhcp-default']],
  ])('engines %j', (engines, want) => {
    const sent = table.filter((c) => !c.engine || engines.includes(c.engine));
    expect(orderChecks(sent, engines).map((x) => x.id)).toEqual(want);
  });
});

describe('runFix', () => {
  const stream = (pieces: string[], fail?: Error) =>
    new ReadableStream<Uint8Array>({
      start(ctl) {
        for (const p of pieces) ctl.enqueue(new TextEncoder().encode(p));
        if (fail) ctl.error(fail);
        else ctl.close();
      },
    });
  it('reads the stream to its end and hands over the text so far', async () => {
    const seen: string[] = [];
    const v = await runFix('pf', 'UTC', (t) => seen.push(t), async (url, init) => {
      expect(url).toBe('/api/setup/install?stream=1');
      expect(JSON.parse(String(init.body))).toEqual({ id: 'pf', timezone: 'UTC' });
      return new Response(stream(['$ sysrc pf_enable=YES\n', '[do', 'ne]\n']));
    });
    expect(v).toEqual({ ok: true });
    expect(seen.at(-1)).toBe('$ sysrc pf_enable=YES\n[done]\n');
  });
  it('names a lost connection', async () => {
    const v = await runFix('pf', 'UTC', () => {}, async () => new Response(stream(['half\n'], new Error('network reset'))));
    expect(v).toEqual({
      ok: false,
      message: 'lost the connection to quorld (network reset) -- the install may still be running; check again in a moment',
    });
  });
  it('gives a refused request its answer', async () => {
    const v = await runFix('pf', 'UTC', () => {}, async () => new Response('id required\n', { status: 400 }));
    expect(v).toEqual({ ok: false, message: 'id required' });
  });
});

describe('withPresets', () => {
  const movies = { id: 'movies', name: 'Movies', folders: ['/data/films', '/nas/films'], match: 'MOVIE|FILM' };
  const mine = { id: 'mine', name: 'Scans', folders: ['/data/scans'] };
  it.each([
    ['nothing typed keeps every set', [movies, mine], {}, [movies, mine]],
    // Running setup again must not lose the folders a set has beyond its first.
    ['a new first folder keeps the others', [movies, mine], { Movies: ' /data/movies ' }, [{ ...movies, folders: ['/data/movies', '/nas/films'] }, mine]],
    ['the same folder changes nothing', [movies], { Movies: '/data/films' }, [movies]],
    ['an emptied preset keeps its set', [movies], { Movies: '' }, [movies]],
    ['a new preset is added after the rest', [mine], { TV: '/data/tv', Music: '  ' }, [mine, { id: '', name: 'TV', folders: ['/data/tv'] }]],
    ['names match without case', [{ id: 'tv', name: 'tv', folders: ['/a'] }], { TV: '/b' }, [{ id: 'tv', name: 'tv', folders: ['/b'] }]],
  ])('%s', (_, sets, typed, want) => {
    expect(withPresets(sets, typed)).toEqual(want);
  });
  it('reads the typed folders back from the sets', () => {
    expect(presetFolders([movies, mine, { id: 'tv', name: 'TV', folders: [] }])).toEqual({ Movies: '/data/films' });
  });
});
