import { describe, expect, it } from 'vitest';
import { deleteURL, emptyVolume, splitVolumes, usableEngines, volumeBody, type VolumeForm } from './volumes';

describe('volume create request', () => {
  const f = (p: Partial<VolumeForm>): VolumeForm => ({ ...emptyVolume, ...p });
  const rows: [string, VolumeForm, object][] = [
    ['local needs only a name', f({ name: ' media ', server: 'ignored' }), { body: { name: 'media' } }],
    ['no name', f({ name: '  ', kind: 'nfs', server: 'nas', path: '/x' }), { refusal: 'volumes.needName' }],
    ['nfs', f({ name: 'm', kind: 'nfs', server: 'nas', path: '/export/m', readOnly: true }), { body: { name: 'm', kind: 'nfs', server: 'nas', path: '/export/m', readOnly: true } }],
    ['nfs without path', f({ name: 'm', kind: 'nfs', server: 'nas' }), { refusal: 'volumes.nfsNeeds' }],
    ['nfs without server', f({ name: 'm', kind: 'nfs', path: '/x' }), { refusal: 'volumes.nfsNeeds' }],
    ['smb with user and password', f({ name: 'm', kind: 'smb', server: 'nas', path: 'share', user: 'ann', password: ' p ' }), { body: { name: 'm', kind: 'smb', server: 'nas', path: 'share', readOnly: false, user: 'ann', password: ' p ' } }],
    ['smb with an empty password reuses the stored one', f({ name: 'm', kind: 'smb', server: 'nas', path: 'share', user: 'ann' }), { body: { name: 'm', kind: 'smb', server: 'nas', path: 'share', readOnly: false, user: 'ann' } }],
    ['smb share of slashes only', f({ name: 'm', kind: 'smb', server: 'nas', path: '//' }), { refusal: 'volumes.smbNeeds' }],
    ['smb without server', f({ name: 'm', kind: 'smb', path: 'share' }), { refusal: 'volumes.smbNeeds' }],
  ];
  it.each(rows)('%s', (_, form, want) => {
    expect(volumeBody(form)).toEqual(want);
  });
});

describe('volume list', () => {
  it('folds anonymous volumes away and sorts by name', () => {
    const { named, anonymous } = splitVolumes([
      { name: 'b', driver: 'local' },
      { name: 'f00d', driver: 'local', anonymous: true },
      { name: 'a', driver: 'local' },
    ]);
    expect(named.map((v) => v.name)).toEqual(['a', 'b']);
    expect(anonymous.map((v) => v.name)).toEqual(['f00d']);
  });

  it('offers enabled and available engines, the default first', () => {
    expect(
      usableEngines({
        default: 'podman',
        engines: [
          { name: 'appjail', enabled: true, available: true },
          { name: 'podman', enabled: true, available: true },
          { name: 'other', enabled: false, available: true },
          { name: 'gone', enabled: true, available: false },
        ],
      }),
    ).toEqual(['podman', 'appjail']);
    expect(usableEngines(undefined)).toEqual([]);
  });

  it('encodes the name and asks to force only when forced', () => {
    expect(deleteURL('a b/c', 'podman', false)).toBe('/api/volumes/a%20b%2Fc?engine=podman');
    expect(deleteURL('x', 'podman', true)).toBe('/api/volumes/x?force=true&engine=podman');
  });
});
