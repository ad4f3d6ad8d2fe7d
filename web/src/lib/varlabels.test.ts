import { describe, expect, it } from 'vitest';
import { addMissing, labelFor, refsIn, shownValue, summarize } from './varlabels';

const envs: Record<string, Map<string, string>> = {
  unset: new Map(),
  empty: new Map([['A', '']]),
  set: new Map([['A', 'v']]),
};

describe('labels', () => {
  it.each([
    ['${A:-x}', 'unset', { kind: 'default', value: 'x' }],
    ['${A:-x}', 'empty', { kind: 'default', value: 'x' }],
    ['${A:-x}', 'set', { kind: 'value', value: 'v' }],
    ['${A-x}', 'unset', { kind: 'default', value: 'x' }],
    ['${A-x}', 'empty', { kind: 'empty' }],
    ['${A-x}', 'set', { kind: 'value', value: 'v' }],
    ['${A:+y}', 'unset', { kind: 'default' }],
    ['${A:+y}', 'empty', { kind: 'default' }],
    ['${A:+y}', 'set', { kind: 'value', value: 'y' }],
    ['${A+y}', 'empty', { kind: 'value', value: 'y' }],
    ['${A}', 'unset', { kind: 'unset' }],
    ['${A}', 'empty', { kind: 'empty' }],
    ['${A:?need it}', 'empty', { kind: 'unset' }],
    ['${A?need it}', 'empty', { kind: 'empty' }],
    ['${A:x}', 'empty', { kind: 'empty' }],
    ['${A:x}', 'unset', { kind: 'default', value: 'x' }],
  ])('%s with A %s', (text, env, want) => {
    const [ref] = refsIn(text);
    expect(labelFor(ref, envs[env])).toEqual(want);
  });

  it('finds references and their ends, not escaped ones', () => {
    const refs = refsIn('a: ${A:-x} $${B} $$${C} ${1X} ${D-${E}}');
    expect(refs.map((r) => [r.name, r.op, r.rest, r.to])).toEqual([
      ['A', ':-', 'x', 10],
      ['C', '', '', 23],
      ['D', '-', '${E', 38],
    ]);
  });

  it.each([
    ['DB_PASSWORD', 'hunter2', '••••••'],
    ['api_key', 'k', '••••••'],
    ['AuthHeader', 'x', '••••••'],
    ['TZ', 'UTC', 'UTC'],
    ['LONG', 'x'.repeat(41), 'x'.repeat(40) + '…'],
    ['LONG', 'x'.repeat(40), 'x'.repeat(40)],
  ])('shows %s=%s as %s', (name, value, want) => {
    expect(shownValue(name, value)).toBe(want);
  });
});

describe('variables panel', () => {
  const compose = [
    'services:',
    '  app:',
    '    image: x:${TAG:-1}',
    '    ports: ["${PORT}:80"]',
    '    command: echo $PLAIN ${MISSING}',
    '    x-quorl:',
    '      note: ${ONLY_HERE}',
    '  db:',
    '    image: ${TAG}',
    'x-quorl-app:',
    '  uses: ${ONLY_HERE}',
  ].join('\n');
  const envText = 'TAG=2\nPORT=8080\nPLAIN=1\nONLY_HERE=1\nUNUSED=1\nCOMPOSE_PROJECT_NAME=p\n';

  it('lists unset first, the missing and the unused names', () => {
    const s = summarize(compose, envText, new Map([['TAG', '2'], ['PORT', '8080'], ['PLAIN', '1'], ['ONLY_HERE', '1'], ['UNUSED', '1']]));
    expect(s.rows.map((r) => r.name)).toEqual(['MISSING', 'TAG', 'PORT', 'ONLY_HERE']);
    expect(s.missing).toEqual(['MISSING']);
    expect(s.unused).toEqual(['ONLY_HERE', 'UNUSED']);
  });

  it('has no unused names with env_file', () => {
    expect(summarize('services:\n  a:\n    env_file: .env\n', 'X=1\n', new Map([['X', '1']])).unused).toEqual([]);
  });

  it('appends the missing names', () => {
    expect(addMissing('A=1\n\n', ['B', 'C'])).toBe('A=1\nB=\nC=\n');
    expect(addMissing('', ['B'])).toBe('B=\n');
  });
});
