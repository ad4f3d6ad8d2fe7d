import { beforeAll, describe, expect, it } from 'vitest';
import { useLanguage } from './testing';
import {
  applyPorts, engineRefuses, fallbackPlan, folderDefault, generateMac, installRequest, missingField, portAsks, portProto,
  preselectChannel, readManifest, stackNameFor, validStackName, type Form,
} from './wizard';

beforeAll(() => useLanguage('en'));

describe('stack name', () => {
  it.each([
    ['Media Server', [], 'media-server'],
    ['Media Server', ['media-server'], 'media-server-2'],
    ['Media Server', ['media-server', 'media-server-2'], 'media-server-3'],
    ['  --Déjà Vu!! ', [], 'déjà-vu'],
    ['***', [], 'app'],
  ])('%j with %j taken is %s', (app, taken, want) => expect(stackNameFor(app, taken)).toBe(want));
  it.each([
    ['media-server', true],
    ['My App 2', true],
    ['-lead', false],
    ['a'.repeat(64), true],
    ['a'.repeat(65), false],
    ['a/b', false],
  ])('%s is valid: %s', (name, want) => expect(validStackName(name)).toBe(want));
});

describe('channel preselection', () => {
  it.each([
    [['1', 'latest', 'edge'], [], '', 'latest'],
    [['latest', 'alpine'], [{ id: 'alpine' }], 'alpine', 'alpine'], // variants that do not offer latest
    [['latest', 'alpine'], [{ id: 'latest' }, { id: 'alpine' }], '', 'latest'],
    [['1', 'alpine'], [], 'v1.2-alpine', 'alpine'],
    [['pkg', 'pkg-latest', 'dev'], [{ id: 'x' }], '', 'pkg-latest'],
    [['pkg', 'dev'], [], '', 'pkg'],
    [['nightly', 'rc-1', '2-beta', '3'], [], '', '3'],
    [['nightly', 'edge'], [], '', 'nightly'],
    [[], [], '', ''],
  ])('%j with variants %j and default %j starts on %s', (channels, variants, def, want) =>
    expect(preselectChannel(channels, variants, def)).toBe(want));
});

describe('folder variables', () => {
  it.each([
    ['SITE', 'site'],
    ['DATA_PATH', 'data'],
    ['MEDIA.PATH', 'media'],
    ['CONFIGPATH', 'config'],
    ['PATH', 'data'],
    ['Config Dir', 'config-dir'],
  ])('%s starts at the app data, the stack and %s', (name, hint) =>
    expect(folderDefault('/tank/apps/', 'media-server', name)).toBe(`/tank/apps/media-server/${hint}`));
  it('uses /containers without an app data location', () => expect(folderDefault('', 's', 'X')).toBe('/containers/s/x'));
});

const manifest = `
services:
  web:
    image: demo/web
    ports: ["\${WEB_PORT}:80", "\${DNS_PORT}:53/udp"]
    cap_add: [NET_ADMIN]
  db:
    image: demo/db
x-quorl:
  info: {web_port: "\${WEB_PORT}", class: app}
  variables:
    - {name: WEB_PORT, type: port, default: 8080}
    - {name: DNS_PORT, type: port, default: 53}
    - {name: ADMIN_PORT, type: port, default: 80}
    - {name: DATA_PATH, type: path}
    - {name: ADMIN_PASSWORD, type: secret}
    - {name: API_KEY, type: secret, generate: false}
    - {name: TOKEN, type: secret, optional: true}
    - {name: DEBUG, default: "False", on: "yes", off: "no"}
    - {name: TZ, label: Time zone}
  choices:
    - id: db
      default: sqlite
      options:
        - {id: sqlite}
        - {id: postgres, services: "pg:\\n  image: postgres\\n"}
`;

describe('manifest and fallback defaults', () => {
  const app = readManifest(manifest);
  it('reads the app section', () => {
    expect(app.variables.map((v) => v.name)).toEqual(['WEB_PORT', 'DNS_PORT', 'ADMIN_PORT', 'DATA_PATH', 'ADMIN_PASSWORD', 'API_KEY', 'TOKEN', 'DEBUG', 'TZ']);
    expect(app.services).toEqual(['web', 'db']);
    expect(app.capabilities).toEqual(['NET_ADMIN']);
    expect(app.webPort).toBe('${WEB_PORT}');
  });
  it('builds the defaults the plan would', () => {
    const p = fallbackPlan(app, { name: 'demo', appData: '/apps', engine: 'podman' });
    expect(p.values).toEqual({
      WEB_PORT: '8080', DNS_PORT: '53', ADMIN_PORT: '80', DATA_PATH: '/apps/demo/data', ADMIN_PASSWORD: '', API_KEY: '', TOKEN: '', DEBUG: 'no', TZ: '',
    });
    expect(p.paths).toEqual({ DATA_PATH: ['/apps/demo/data'] });
    expect(p.choices).toEqual({ db: 'sqlite' });
  });
  it('refuses an engine with director bundles for an option without its form', () => {
    expect(engineRefuses(app, { db: 'postgres' }, true)).toBe(true);
    expect(engineRefuses(app, { db: 'sqlite' }, true)).toBe(false);
    expect(engineRefuses(app, { db: 'postgres' }, false)).toBe(false);
  });
  it('asks the secret that is never made up and the plain variable', () => {
    const f = form(app, fallbackPlan(app, { name: 'demo', appData: '/apps', engine: 'podman' }).values!);
    expect(missingField(f, app)).toBe('Fill in API_KEY');
    f.values.API_KEY = 'k';
    expect(missingField(f, app)).toBe('Fill in Time zone');
    f.values.TZ = 'UTC';
    expect(missingField(f, app)).toBe('');
    f.ip = '10.0.0.300';
    f.network = 'lan';
    expect(missingField(f, app)).toBe('Fix the address in lan');
  });
});

function form(app: ReturnType<typeof readManifest>, values: Record<string, string>): Form {
  return {
    name: 'demo', manifest, values: { ...values }, paths: { DATA_PATH: [values.DATA_PATH] }, choices: {}, perService: false,
    network: '', ip: '', mac: '', interfaces: {}, givenName: '', engine: 'podman', tag: '1.2',
  } satisfies Form as Form & { _app?: typeof app };
}

describe('port moves', () => {
  const app = readManifest(manifest);
  it('knows the protocol a port is published for', () => {
    expect(portProto(manifest, 'DNS_PORT')).toBe('udp');
    expect(portProto(manifest, 'WEB_PORT')).toBe('tcp');
  });
  it('keeps a low port with its note and moves a high one with its note', () => {
    const asks = portAsks(app.variables, { WEB_PORT: '8080', DNS_PORT: '53', ADMIN_PORT: '80' }, manifest);
    expect(asks.map((a) => a.key)).toEqual(['8080/tcp', '53/udp', '80/tcp']);
    const r = applyPorts(asks, { '8080/tcp': { heldBy: 'container web-1', free: 8081 }, '80/tcp': { heldBy: 'nginx on this host', free: 81 } });
    expect(r.values).toEqual({ WEB_PORT: '8081' });
    expect(r.notes).toEqual({
      WEB_PORT: '8080 is in use by container web-1, so 8081.',
      ADMIN_PORT: '80 is in use by nginx on this host, and clients look for this app on 80: give it its own address on a LAN network (Networking, below).',
    });
  });
  it('notes a held port without a free one, and skips what is not a whole port', () => {
    const asks = portAsks(app.variables, { WEB_PORT: '65535', DNS_PORT: 'abc', ADMIN_PORT: '70000' }, manifest);
    expect(asks.map((a) => a.key)).toEqual(['65535/tcp']);
    expect(applyPorts(asks, { '65535/tcp': { heldBy: 'media' } }).notes).toEqual({ WEB_PORT: '65535 is in use by media.' });
  });
});

describe('install request', () => {
  const app = readManifest(manifest);
  const base = () => form(app, { ...fallbackPlan(app, { name: 'demo', appData: '/apps', engine: 'podman' }).values!, API_KEY: 'k' });
  it('sends a folder variable its first folder and the folder list, trimmed', () => {
    const f = base();
    f.paths.DATA_PATH = [' /a ', '', '/b'];
    const r = installRequest(f, app, { namesOffered: false, restartOffered: false });
    expect(r.paths).toEqual({ DATA_PATH: ['/a', '/b'] });
    expect((r.values as Record<string, string>).DATA_PATH).toBe('/a');
    expect(r.tag).toBe('1.2');
    expect(r).not.toHaveProperty('network');
    expect(r).not.toHaveProperty('givenName');
  });
  it('sends one network with its address, or per-service attachments and modes', () => {
    const f = base();
    f.network = 'lan';
    f.ip = ' 10.0.0.5 ';
    let r = installRequest(f, app, { namesOffered: true, restartOffered: true });
    expect([r.network, r.ip, r.mac]).toEqual(['lan', '10.0.0.5', undefined]);
    f.perService = true;
    f.interfaces = { web: [{ network: 'lan', ip: '10.0.0.6' }], db: [{ network: 'host' }], cron: [] };
    f.restart = { policy: 'always', retries: 5 };
    r = installRequest(f, app, { namesOffered: true, restartOffered: true });
    expect(r.networks).toEqual([{ network: 'lan', service: 'web', ip: '10.0.0.6' }]);
    expect(r.networkModes).toEqual({ db: 'host', cron: 'none' });
    expect(r).not.toHaveProperty('network');
    expect(r.restart).toEqual({ policy: 'always', retries: 0 });
  });
  it('sends the planned attachments as they are until an interface is edited', () => {
    const f = base();
    f.perService = true;
    f.interfaces = { web: [{ network: 'lan' }], db: [{ network: 'private' }] };
    f.planned = { networks: [{ network: 'lan', service: 'web' }], networkModes: { db: 'private' } };
    let r = installRequest(f, app, { namesOffered: false, restartOffered: false });
    expect([r.networks, r.networkModes]).toEqual([[{ network: 'lan', service: 'web' }], { db: 'private' }]);
    f.planned = undefined;
    f.interfaces.web = [{ network: 'lan', ip: '10.0.0.7' }];
    r = installRequest(f, app, { namesOffered: false, restartOffered: false });
    expect(r.networks).toEqual([{ network: 'lan', service: 'web', ip: '10.0.0.7' }, { network: 'private', service: 'db' }]);
  });
  it('sends no tag for a stack of services', () => {
    const stackApp = { ...app, klass: 'stack' };
    expect(installRequest(base(), stackApp, { namesOffered: false, restartOffered: false })).not.toHaveProperty('tag');
  });
});

describe('MAC generation', () => {
  it('makes a locally administered address', () => {
    expect(generateMac(() => new Uint8Array([0, 1, 0xab, 0xff, 0x10]))).toBe('02:00:01:ab:ff:10');
    expect(generateMac()).toMatch(/^02(:[0-9a-f]{2}){5}$/);
  });
});
