import { describe, expect, it } from 'vitest';
import {
  formatSize,
  lostLinks,
  newStackName,
  randomMac,
  recoveryBody,
  repositoryOf,
  restartBody,
  saveBody,
  setMountPath,
  switchEngine,
  template,
  updateRequests,
  type Texts,
} from './editing';

const texts: Texts = { compose: 'services: {}\n', env: 'A=1\n', director: '', makejail: '' };

describe('save body', () => {
  it('sends the texts and the hash the page loaded', () => {
    expect(saveBody({ texts, baseHash: 'h1', isNew: false, director: false, name: 's' })).toEqual({ compose: texts.compose, env: texts.env, baseHash: 'h1' });
  });
  it('adds engine and a differing display name for a new stack', () => {
    expect(saveBody({ texts, baseHash: 'x', isNew: true, director: false, engine: 'podman', name: 's', displayName: 'My s' })).toEqual({
      compose: texts.compose,
      env: texts.env,
      baseHash: '',
      engine: 'podman',
      displayName: 'My s',
    });
    expect(saveBody({ texts, baseHash: '', isNew: true, director: false, name: 's', displayName: 's' })).not.toHaveProperty('displayName');
  });
  it('adds the director files of a director stack', () => {
    const b = saveBody({ texts: { ...texts, director: 'd', makejail: 'm' }, baseHash: 'h', isNew: false, director: true, name: 's' });
    expect([b.director, b.makejail]).toEqual(['d', 'm']);
  });
  it('sends network edits only when they differ, with modes', () => {
    const loaded = { app: [{ network: 'bridge', ip: '', ip6: '', mac: '' }], db: [{ network: 'net1', ip: '', ip6: '', mac: '' }] };
    expect(saveBody({ texts, baseHash: 'h', isNew: false, director: false, name: 's', nets: loaded, netsLoaded: loaded })).not.toHaveProperty('networks');
    const nets = {
      app: [{ network: 'bridge', ip: '', ip6: '', mac: '' }],
      db: [{ network: 'net1', ip: ' 10.0.0.5 ', ip6: '', mac: ' 02:00:00:00:00:01 ' }],
      web: [{ network: 'host', ip: '', ip6: '', mac: '' }],
      job: [],
    };
    const b = saveBody({ texts, baseHash: 'h', isNew: false, director: false, name: 's', nets, netsLoaded: loaded });
    expect(b.networks).toEqual([
      { network: 'bridge', service: 'app', ip: '', ip6: '', mac: '' },
      { network: 'net1', service: 'db', ip: '10.0.0.5', ip6: '', mac: '02:00:00:00:00:01' },
    ]);
    expect(b.networkModes).toEqual({ app: 'bridge', web: 'host', job: 'none' });
  });
  it('sends a picked volume only with an absolute path', () => {
    const base = { texts, baseHash: 'h', isNew: false, director: false, name: 's' };
    expect(saveBody({ ...base, volume: { volume: 'media', path: '/srv', readOnly: true } })).toMatchObject({ volume: 'media', volumePath: '/srv', volumeRO: true });
    expect(saveBody({ ...base, volume: { volume: 'media', path: 'srv', readOnly: false } })).not.toHaveProperty('volume');
  });
});

describe('policy clamps', () => {
  it.each([
    ['0', 5],
    ['', 5],
    [undefined, 5],
    ['150', 100],
    ['2.6', 3],
    ['-4', 5],
    ['abc', 5],
    ['1', 1],
  ])('restart retries %j → %d', (v, want) => {
    expect(restartBody('on-failure', v)).toEqual({ policy: 'on-failure', retries: want });
  });
  it('sends no retries for other policies', () => {
    expect(restartBody('always', '7')).toEqual({ policy: 'always', retries: 0 });
  });
  it.each([
    [['0', '5'], { maxTries: 1, cooldown: 10 }],
    [['50', '9999'], { maxTries: 20, cooldown: 3600 }],
    [['', ''], { maxTries: 3, cooldown: 60 }],
    [['4.4', '120'], { maxTries: 4, cooldown: 120 }],
  ])('recovery %j', ([tries, cool], want) => {
    expect(recoveryBody('restart', tries, cool)).toEqual({ action: 'restart', ...want });
  });
  it('sends no numbers for stop and none', () => {
    expect(recoveryBody('stop', '5', '30')).toEqual({ action: 'stop', maxTries: 0, cooldown: 0 });
  });
});

describe('update requests', () => {
  const rows = [
    { service: 'app', state: 'upgrade', newTag: '1.1' },
    { service: 'db', state: 'available' },
    { service: 'web', state: 'upgrade', newTag: '3' },
  ];
  it('moves the upgrade and updates both with its set-tag', () => {
    expect(updateRequests(rows, ['app', 'db'])).toEqual([
      { path: 'set-tag', body: { tag: '1.1', service: 'app', pin: false, update: true, update_services: ['app', 'db'] } },
    ]);
  });
  it('updates only on the last of several moves', () => {
    expect(updateRequests(rows, ['app', 'web'])).toEqual([
      { path: 'set-tag', body: { tag: '1.1', service: 'app', pin: false } },
      { path: 'set-tag', body: { tag: '3', service: 'web', pin: false, update: true, update_services: ['app', 'web'] } },
    ]);
  });
  it('posts one update without upgrades', () => {
    expect(updateRequests(rows, ['db'])).toEqual([{ path: 'update', body: { services: ['db'] } }]);
  });
});

describe('repository', () => {
  it.each([
    ['nginx:1.25', 'nginx'],
    ['nginx', 'nginx'],
    ['localhost:5000/app:1.0', 'localhost:5000/app'],
    ['localhost:5000/app', 'localhost:5000/app'],
    ['ghcr.io/o/app:1.0@sha256:abc', 'ghcr.io/o/app'],
    ['ghcr.io/o/app@sha256:abc', 'ghcr.io/o/app'],
  ])('%s → %s', (image, want) => {
    expect(repositoryOf(image)).toBe(want);
  });
});

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('%d → %s', (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
});

describe('new stack templates', () => {
  it('names the stack after the last four digits of the time', () => {
    expect(newStackName(1765555512345)).toBe('stack-2345');
  });
  it('gives podman an image by host', () => {
    expect(template('podman', 's', true)).toEqual({
      compose: 'services:\n  app:\n    image: docker.io/library/alpine:3.24\n    command: sleep infinity\n',
      env: 'TZ=UTC\n',
      director: '',
      makejail: '',
    });
    expect(template('podman', 's', false).compose).toContain('freebsd-runtime:15.1');
  });
  it('gives appjail the director files', () => {
    const t = template('appjail', 'my-stack.1', false);
    expect(t.env).toBe('DIRECTOR_PROJECT=my-stack.1\nTZ=UTC\n');
    expect(t.director).toContain('name: my_stack_1_app');
    expect(t.director).toContain('virtualnet:');
    expect(t.makejail.split('\n').slice(0, 2)).toEqual(['OPTION container=boot', 'OPTION overwrite=force']);
  });
  it('switches an unedited stack at once and asks for an edited one', () => {
    const p = template('podman', 's', true);
    const a = template('appjail', 's', true);
    expect(switchEngine(p, p, a)).toEqual({ texts: a, ask: false });
    const edited = { ...p, env: 'TZ=Europe/Paris\n' };
    expect(switchEngine(edited, p, a)).toEqual({ texts: edited, ask: true });
  });
});

describe('folder sets', () => {
  it('places a set without a path', () => {
    expect(setMountPath('Media & Photos')).toBe('/media-photos');
  });
});

describe('networks', () => {
  it('generates a local MAC', () => {
    expect(randomMac(() => new Uint8Array([0, 1, 0xab, 0xff, 16]))).toBe('02:00:01:ab:ff:10');
    expect(randomMac()).toMatch(/^02(:[0-9a-f]{2}){5}$/);
  });
  it('finds links removed by an edit', () => {
    const r = (network: string) => ({ network, ip: '', ip6: '', mac: '' });
    const before = { a: [r('n1')], b: [r('n1'), r('n2')], c: [r('n2')] };
    expect(lostLinks(before, { ...before, b: [r('n2')] })).toEqual([['a', 'b']]);
    expect(lostLinks(before, before)).toEqual([]);
  });
});
