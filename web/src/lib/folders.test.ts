import { beforeAll, describe, expect, it } from 'vitest';
import type { Answer } from './api';
import { ensureRemote, expandFolder, missingRest, remoteSource, subfolderNames, type RemoteFolder } from './folders';
import { useLanguage } from './testing';

beforeAll(() => useLanguage('en'));

describe('remote folder sources', () => {
  it.each<[RemoteFolder, string]>([
    [{ kind: 'nfs', server: 'nas', path: '/export/media/' }, 'nfs://nas/export/media'],
    [{ kind: 'nfs', server: ' nas.lan ', path: 'media' }, 'nfs://nas.lan/media'],
    [{ kind: 'smb', server: 'nas', path: 'share' }, 'smb://guest@nas/share'],
    [{ kind: 'smb', server: 'nas', path: '/share/', user: '  ' }, 'smb://guest@nas/share'],
    [{ kind: 'smb', server: 'nas', path: 'share', user: 'ann' }, 'smb://ann@nas/share'],
  ])('%j reads %s', (r, want) => expect(remoteSource(r)).toBe(want));
});

describe('turning a remote folder into a volume', () => {
  function fake(answers: Record<string, Answer<unknown>>) {
    const calls: { url: string; body: unknown }[] = [];
    const send = async (_m: string, url: string, body?: unknown) => {
      calls.push({ url, body });
      return answers[url.split('?')[0]] ?? { ok: true, status: 200, text: '' };
    };
    return { calls, send };
  }
  const ok = { ok: true, status: 200, text: '', data: { name: 'nfs-nas-media' } };

  it('stores an SMB password first, then ensures the volume for the stack', async () => {
    const f = fake({ '/api/volumes/ensure': ok });
    const r = await ensureRemote({ kind: 'smb', server: 'nas', path: 'media', password: 'pw' }, { stack: 'my app' }, f.send);
    expect(r).toEqual({ name: 'nfs-nas-media', source: 'smb://guest@nas/media' });
    expect(f.calls).toEqual([
      { url: '/api/volumes/smb-credentials', body: { server: 'nas', user: 'guest', password: 'pw' } },
      { url: '/api/volumes/ensure?stack=my%20app', body: { source: 'smb://guest@nas/media' } },
    ]);
  });
  it('stops when the credentials are refused', async () => {
    const f = fake({ '/api/volumes/smb-credentials': { ok: false, status: 400, text: 'no engine on this host supports SMB volumes\n' } });
    const r = await ensureRemote({ kind: 'smb', server: 'nas', path: 'media', user: 'ann', password: 'pw' }, {}, f.send);
    expect(r).toEqual({ error: 'no engine on this host supports SMB volumes' });
    expect(f.calls).toHaveLength(1);
  });
  it('asks no credentials for NFS or without a password, and reports an ensure failure', async () => {
    const f = fake({ '/api/volumes/ensure': { ok: false, status: 502, text: 'mount failed' } });
    expect(await ensureRemote({ kind: 'nfs', server: 'nas', path: 'x' }, {}, f.send)).toEqual({ error: 'mount failed' });
    expect(await ensureRemote({ kind: 'smb', server: 'nas', path: 'x' }, {}, f.send)).toEqual({ error: 'mount failed' });
    expect(f.calls.map((c) => c.url)).toEqual(['/api/volumes/ensure', '/api/volumes/ensure']);
  });
});

describe('folder browser', () => {
  it.each([
    [{ path: '/srv', requested: '/srv' }, ''],
    [{ path: '/srv', requested: '/srv/media/tv' }, 'media/tv'],
    [{ path: '/', requested: '/data' }, 'data'],
    [{ path: '/srv', requested: '/srvx' }, ''],
  ])('%j misses %j', (l, want) => expect(missingRest(l)).toBe(want));
});

describe('folder sets', () => {
  it.each([
    ['{{stack}}/media', 'tv-box/media', 'tv-box'],
    ['{{ appdata }}/{{stack}}', '/tank/tv-box', 'tv-box'],
    ['{{base}}/x/{{ stack}}', '/tank/x/tv-box', 'tv-box'],
    ['/mnt/{{other}}', '/mnt/{{other}}', 'tv-box'],
  ])('%s becomes %s', (folder, want, stack) => expect(expandFolder(folder, stack, '/tank')).toBe(want));
  it('falls back to /containers without a base', () => expect(expandFolder('{{base}}/a', 's', '')).toBe('/containers/a'));
  it('names each folder of a set apart under the mount point', () => {
    expect(subfolderNames(['/mnt/a/Movies', '/mnt/b/Movies', '/mnt/b/movies', '/x/TV Shows'])).toEqual([
      'movies',
      'b-movies',
      'movies-2',
      'tv-shows',
    ]);
  });
});
