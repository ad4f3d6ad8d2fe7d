import { beforeAll, describe, expect, it } from 'vitest';
import { problemLine } from './ops';
import { filterCounts, stackClass, type StackEntry } from './stacks';
import { chipLabel, chipOf, failureText, type ChipKind } from './status';
import { useLanguage } from './testing';

beforeAll(() => useLanguage('en'));

const failure = { action: 'up', at: '2026-12-12T10:00:00Z', message: 'the image could not be downloaded' };
const exited = { name: 'a_app_1', service: 'app', state: 'exited' };

// name, stack, chip, problem tone, filter class
const rows: [string, StackEntry, ChipKind, boolean, 'running' | 'stopped' | 'problem'][] = [
  ['never started: no state record', { name: 'a', status: { state: 'stopped', containers: [] } }, 'notStarted', false, 'stopped'],
  ['never started: record without a desired state', { name: 'a', status: { state: 'stopped' }, state: { desired_state: '' } }, 'notStarted', false, 'stopped'],
  ['containers left behind, never asked for', { name: 'a', status: { state: 'stopped', containers: [exited] }, state: { desired_state: '' } }, 'stopped', false, 'stopped'],
  ['stopped by the user', { name: 'a', status: { state: 'stopped' }, state: { desired_state: 'stopped' } }, 'stopped', false, 'stopped'],
  ['meant to run but down', { name: 'a', status: { state: 'stopped', containers: [exited] }, state: { desired_state: 'running' } }, 'stopped', true, 'problem'],
  ['start failed', { name: 'a', status: { state: 'stopped' }, state: { desired_state: 'running', last_failure: failure } }, 'failed', true, 'problem'],
  ['stop failed, stopped anyway', { name: 'a', status: { state: 'stopped' }, state: { desired_state: 'stopped', last_failure: { action: 'down' } } }, 'failed', true, 'problem'],
  ['a health recovery is not a failure', { name: 'a', status: { state: 'stopped' }, state: { desired_state: 'stopped', last_failure: { action: 'health' } } }, 'stopped', false, 'stopped'],
  ['running after a failed update', { name: 'a', status: { state: 'running' }, state: { desired_state: 'running', last_failure: { action: 'update' } } }, 'running', false, 'problem'],
  ['running', { name: 'a', status: { state: 'running' }, state: { desired_state: 'running' } }, 'running', false, 'running'],
  ['partial', { name: 'a', status: { state: 'partial', containers: [exited] } }, 'partial', true, 'problem'],
  ['no status yet', { name: 'a' }, 'checking', false, 'stopped'],
  ['engine busy, no state yet', { name: 'a', status: { state: 'unknown', staleSince: '2026-12-12T10:00:00Z' } }, 'checking', false, 'problem'],
  ['unknown', { name: 'a', status: { state: 'unknown' } }, 'unknown', false, 'problem'],
  ['busy starting a failed stack', { name: 'a', busy: 'up', status: { state: 'stopped' }, state: { last_failure: failure } }, 'busy', false, 'running'],
];

describe('status chip', () => {
  it.each(rows)('%s', (_, stack, kind, problem, cls) => {
    expect(chipOf(stack)).toEqual({ kind, problem });
    expect(stackClass(stack)).toBe(cls);
  });

  it('has a word for every chip', () => {
    const words = rows.map(([, s]) => chipLabel(s));
    expect(words).not.toContain('');
    expect(words.filter((w) => w.startsWith('status.'))).toEqual([]);
    expect(chipLabel(rows[0][1])).toBe('Not started');
    expect(chipLabel(rows[5][1])).toBe('Failed');
    expect(chipLabel({ name: 'a', busy: 'up' })).toBe('Starting…');
  });

  it('counts as problems the failed stack and not the never-started one', () => {
    const list = [rows[0][1], rows[1][1], rows[5][1], rows[9][1]];
    expect(filterCounts(list, {})).toMatchObject({ all: 4, running: 1, stopped: 2, problem: 1 });
    expect(problemLine(rows[0][1])).toBe('');
    expect(problemLine(rows[4][1])).toBe('is stopped');
  });
});

describe('failure on a card', () => {
  const failed = rows[5][1];
  it.each([
    ['recorded failure', undefined, 'Start failed: the image could not be downloaded'],
    ["the page's own failed run first", { state: 'error', message: 'stack is busy', action: 'restart' }, 'Restart failed: stack is busy'],
    ['nothing while a run goes on', { state: 'running', message: 'Starting…' }, ''],
    ['recorded failure after an idle run', { state: 'idle', message: '' }, 'Start failed: the image could not be downloaded'],
  ] as const)('%s', (_, op, want) => {
    expect(failureText(failed, op)).toBe(want);
  });
  it('says nothing for a stack without failure', () => {
    expect(failureText(rows[0][1], undefined)).toBe('');
  });
});
