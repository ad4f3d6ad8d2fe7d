import { beforeAll, describe, expect, it } from 'vitest';
import {
  effectiveFilter, filterCounts, groupStacks, imageTag, naturalCompare, reorder, showChips, sortStacks,
  type StackEntry,
} from './stacks';
import { useLanguage } from './testing';

beforeAll(() => useLanguage('en'));

const st = (name: string, group = '', order?: number, state = 'running'): StackEntry => ({
  name,
  status: { state },
  state: { group, order },
});

describe('order', () => {
  it('sorts s2 before s10', () => {
    expect(naturalCompare('s2', 's10')).toBeLessThan(0);
    expect(sortStacks([st('s10'), st('s2'), st('s1')]).map((s) => s.name)).toEqual(['s1', 's2', 's10']);
  });
  it('puts ordered stacks first; order 0 and none go after, by name', () => {
    const list = [st('b', '', 0), st('a'), st('z', '', 2), st('y', '', 1)];
    expect(sortStacks(list).map((s) => s.name)).toEqual(['y', 'z', 'a', 'b']);
  });
});

describe('filters', () => {
  it('hides the chips when everything runs and nothing needs attention', () => {
    const c = filterCounts([st('a'), st('b')], {});
    expect(showChips(c)).toBe(false);
  });
  it('shows them for running and stopped stacks together', () => {
    const c = filterCounts([st('a'), st('b', '', undefined, 'stopped')], {});
    expect(c.running).toBe(1);
    expect(c.stopped).toBe(1);
    expect(c.problem).toBe(0); // never started: not a problem
    expect(showChips(c)).toBe(true);
  });
  it('falls back to all when the stored filter has no stack', () => {
    const c = filterCounts([st('a')], {});
    expect(effectiveFilter('updates', c)).toBe('all');
    expect(effectiveFilter('running', c)).toBe('running');
  });
  it('counts busy stacks by their action', () => {
    const c = filterCounts([{ name: 'a', busy: 'down' }, { name: 'b', busy: 'up' }], { b: { state: 'upgrade' } });
    expect([c.stopped, c.running, c.updates]).toEqual([1, 1, 1]);
  });
});

describe('groups', () => {
  it('keeps an empty Ungrouped section last when a group exists', () => {
    const list = sortStacks([st('a', 'media'), st('b', 'db')]);
    expect(groupStacks(list, 'groups').map((g) => [g.key, g.stacks.length])).toEqual([['db', 1], ['media', 1], ['', 0]]);
  });
  it('orders status groups running, partial, stopped, unknown', () => {
    const list = [st('a', '', undefined, 'stopped'), st('b', '', undefined, 'partial'), st('c'), { name: 'd' }];
    expect(groupStacks(list, 'status').map((g) => g.key)).toEqual(['running', 'partial', 'stopped', 'unknown']);
  });
});

describe('reorder payload', () => {
  const ordered = [st('a1', 'A'), st('a2', 'A'), st('b1', 'B'), st('b2', 'B')];
  it('moves the first stack of A after the last stack of B, into B', () => {
    expect(reorder(ordered, 'a1', { kind: 'stack', name: 'b2', after: true })).toEqual([
      { name: 'a2', group: 'A' },
      { name: 'b1', group: 'B' },
      { name: 'b2', group: 'B' },
      { name: 'a1', group: 'B' },
    ]);
  });
  it('drops on a heading after that group\'s last stack', () => {
    expect(reorder(ordered, 'b2', { kind: 'group', group: 'A' })?.map((x) => `${x.name}:${x.group}`)).toEqual([
      'a1:A', 'a2:A', 'b2:A', 'b1:B',
    ]);
    expect(reorder(ordered, 'a1', { kind: 'group', group: '' })?.at(-1)).toEqual({ name: 'a1', group: '' });
  });
  it('sends nothing when the stack stays where it was', () => {
    expect(reorder(ordered, 'a1', { kind: 'stack', name: 'a2', after: false })).toBeNull();
    expect(reorder(ordered, 'a2', { kind: 'stack', name: 'a1', after: true })).toBeNull();
    expect(reorder(ordered, 'a2', { kind: 'group', group: 'A' })).toBeNull();
  });
});

describe('image tag', () => {
  const rows: [string, string, string][] = [
    ['services:\n  web:\n    image: nginx:1.27\n', '', '1.27'],
    ['services:\n  web:\n    image: nginx\n', '', 'latest'],
    ['services:\n  web:\n    image: registry:5000/team/app\n', '', 'latest'],
    ['services:\n  web:\n    image: "ghcr.io/x/app:${TAG:-2.0}"\n', 'TAG=\n', '2.0'],
    ['services:\n  web:\n    image: ghcr.io/x/app:${TAG-2.0}\n', 'TAG=\n', ''],
    ['services:\n  web:\n    image: ghcr.io/x/app:${TAG}\n', 'TAG=3.1\n', '3.1'],
  ];
  it.each(rows)('%j', (compose, env, want) => {
    expect(imageTag(compose, env)).toBe(want);
  });
});
