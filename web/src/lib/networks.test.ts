import { describe, expect, it } from 'vitest';
import { addressSources, createBody, emptyForm, proposedName, proposedRange, type CreateForm, type NetworkKind } from './networks';

describe('proposed pool range', () => {
  const rows: [string, { start: string; end: string } | null][] = [
    ['10.0.0.0/24', { start: '10.0.0.200', end: '10.0.0.250' }],
    ['10.0.0.0/28', null], // 16 addresses
    ['10.0.0.0/27', null], // 32 addresses
    ['10.0.0.0/26', { start: '10.0.0.8', end: '10.0.0.58' }], // 64 addresses: the smallest with a range
    ['192.168.7.77/24', { start: '192.168.7.200', end: '192.168.7.250' }], // host bits ignored
    ['172.16.0.0/16', { start: '172.16.255.200', end: '172.16.255.250' }],
    ['fd00::/64', null],
    ['10.0.0.0', null],
    ['10.0.0.256/24', null],
    ['', null],
  ];
  it.each(rows)('%s', (subnet, want) => {
    expect(proposedRange(subnet)).toEqual(want);
  });
});

describe('name proposed from a parent', () => {
  const rows: [string, string[], string][] = [
    ['lanbridge', [], 'lan'],
    ['lanbridge', ['lan'], 'lan2'],
    ['lanbridge', ['lan', 'lan2', 'lan3'], 'lan4'],
    ['bridge0', ['bridge0'], 'bridge02'],
    ['bridge', [], 'bridge'], // nothing would be left
    ['vlan20bridge', ['other'], 'vlan20'],
  ];
  it.each(rows)('%s with %j taken', (parent, taken, want) => {
    expect(proposedName(parent, taken)).toBe(want);
  });
});

const lan: NetworkKind = {
  id: 'lan',
  label: 'epair',
  parentLabel: 'Bridge',
  shared: true,
  needsGateway: true,
  supportsDhcp: true,
  supportsMtu: true,
  supportsRange: true,
};
const nat: NetworkKind = { id: 'nat', label: 'bridge', supportsMtu: true, noStatic: false };

function form(patch: Partial<CreateForm>, kind = lan): CreateForm {
  return { ...emptyForm(kind), name: 'lan2', ...patch };
}

describe('create body', () => {
  const full = {
    parent: 'lanbridge',
    subnet: '10.0.0.0/24',
    gateway: '10.0.0.1',
    subnet6: 'fd00:1::/64',
    gateway6: 'fd00:1::1',
    mtu: '1500',
    rangeStart: '',
    rangeEnd: '',
    description: 'ignored: the kind has no description',
  };
  const rows: [string, CreateForm, NetworkKind, object][] = [
    [
      'pool: subnet, gateway, IPv6, MTU and the proposed range',
      form({ ...full, addressSource: 'pool' }),
      lan,
      { name: 'lan2', kind: 'lan', addressSource: 'pool', parent: 'lanbridge', subnet: '10.0.0.0/24', gateway: '10.0.0.1', subnet6: 'fd00:1::/64', gateway6: 'fd00:1::1', mtu: 1500, rangeStart: '10.0.0.200', rangeEnd: '10.0.0.250' },
    ],
    [
      'pool on a /28: no range',
      form({ addressSource: 'pool', parent: 'lanbridge', subnet: '10.0.0.0/28', gateway: '10.0.0.1' }),
      lan,
      { name: 'lan2', kind: 'lan', addressSource: 'pool', parent: 'lanbridge', subnet: '10.0.0.0/28', gateway: '10.0.0.1' },
    ],
    [
      'pool: a typed range wins',
      form({ addressSource: 'pool', subnet: '10.0.0.0/24', gateway: '10.0.0.1', rangeStart: '10.0.0.10', rangeEnd: '10.0.0.20' }),
      lan,
      { name: 'lan2', kind: 'lan', addressSource: 'pool', subnet: '10.0.0.0/24', gateway: '10.0.0.1', rangeStart: '10.0.0.10', rangeEnd: '10.0.0.20' },
    ],
    [
      'static: no range, IPv6 kept',
      form({ ...full, addressSource: 'static', rangeStart: '10.0.0.10' }),
      lan,
      { name: 'lan2', kind: 'lan', addressSource: 'static', parent: 'lanbridge', subnet: '10.0.0.0/24', gateway: '10.0.0.1', subnet6: 'fd00:1::/64', gateway6: 'fd00:1::1', mtu: 1500 },
    ],
    [
      'dhcp: typed subnet and gateway go, IPv6 and range do not',
      form({ ...full, addressSource: 'dhcp' }),
      lan,
      { name: 'lan2', kind: 'lan', addressSource: 'dhcp', parent: 'lanbridge', subnet: '10.0.0.0/24', gateway: '10.0.0.1', mtu: 1500 },
    ],
    [
      'dhcp with nothing typed',
      form({ addressSource: 'dhcp', parent: 'lanbridge', forEngine: 'podman' }),
      lan,
      { name: 'lan2', kind: 'lan', addressSource: 'dhcp', for: 'podman', parent: 'lanbridge' },
    ],
    [
      'a kind without parent, gateway or range',
      form({ ...full, addressSource: 'pool', mtu: '9000.5' }, nat),
      nat,
      { name: 'lan2', kind: 'nat', addressSource: 'pool', subnet: '10.0.0.0/24', subnet6: 'fd00:1::/64', gateway6: 'fd00:1::1' },
    ],
    [
      'description when the kind takes one; values trimmed',
      form({ name: ' x ', addressSource: 'pool', subnet: ' 10.1.0.0/24 ', description: ' media ' }, { ...nat, supportsDescription: true }),
      { ...nat, supportsDescription: true },
      { name: 'x', kind: 'nat', addressSource: 'pool', subnet: '10.1.0.0/24', description: 'media' },
    ],
  ];
  it.each(rows)('%s', (_, f, kind, want) => {
    expect(createBody(f, kind)).toEqual(want);
  });
});

describe('address sources a kind offers', () => {
  const rows: [string, NetworkKind, string[]][] = [
    ['LAN with DHCP', lan, ['dhcp', 'pool', 'static']],
    ['LAN without DHCP or static', { ...lan, supportsDhcp: false, noStatic: true }, ['pool']],
    ['a bridge the engine makes', nat, ['pool']],
  ];
  it.each(rows)('%s', (_, kind, want) => {
    expect(addressSources(kind)).toEqual(want);
  });
});
