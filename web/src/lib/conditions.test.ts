import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fixOutcome, orderConditions, readSnoozes, shownConditions, snooze, SNOOZE_KEY, SNOOZE_MS, type Condition } from './conditions';

const c = (id: string, severity: string): Condition => ({ id, severity, title: id });

describe('condition order', () => {
  const rows: [string, Condition[], string[]][] = [
    ['critical before warning, by id within', [c('socket', 'critical'), c('dnsname', 'warning'), c('pf', 'critical')], ['pf', 'socket', 'dnsname']],
    ['others after warnings', [c('a', 'info'), c('z', 'warning'), c('m', 'critical')], ['m', 'z', 'a']],
    ['unknown severities keep id order among themselves', [c('b', 'note'), c('a', 'info'), c('c', '')], ['a', 'b', 'c']],
    ['byte order of ids', [c('b', 'warning'), c('B', 'warning'), c('a-1', 'warning')], ['B', 'a-1', 'b']],
    ['empty', [], []],
  ];
  it.each(rows)('%s', (_, list, want) => {
    expect(orderConditions(list).map((x) => x.id)).toEqual(want);
  });
});

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

describe('remind me tomorrow', () => {
  let mem: MemoryStorage;
  beforeEach(() => {
    mem = new MemoryStorage();
    (globalThis as { localStorage?: unknown }).localStorage = mem;
  });
  afterEach(() => {
    delete (globalThis as { localStorage?: unknown }).localStorage;
  });

  const now = Date.UTC(2026, 11, 12, 18, 30);
  const list = [c('pf', 'critical'), c('storage-low', 'warning'), c('dnsname', 'warning')];

  it('hides a warning until the same time the next day', () => {
    snooze(list[1], now);
    expect(JSON.parse(mem.getItem(SNOOZE_KEY)!)).toEqual({ 'storage-low': now + SNOOZE_MS });
    const ids = (at: number) => shownConditions(list, readSnoozes(at), at).map((x) => x.id);
    expect(ids(now)).toEqual(['pf', 'dnsname']);
    expect(ids(now + SNOOZE_MS - 1)).toEqual(['pf', 'dnsname']);
    expect(ids(now + SNOOZE_MS)).toEqual(['pf', 'dnsname', 'storage-low']);
    // The run-out entry left the storage when it was read.
    expect(JSON.parse(mem.getItem(SNOOZE_KEY)!)).toEqual({});
  });

  it('never hides a critical condition, even with a stored time', () => {
    snooze(list[0], now);
    expect(mem.getItem(SNOOZE_KEY)).toBeNull();
    mem.setItem(SNOOZE_KEY, JSON.stringify({ pf: now + SNOOZE_MS }));
    expect(shownConditions(list, readSnoozes(now), now).map((x) => x.id)).toEqual(['pf', 'dnsname', 'storage-low']);
  });

  it('reads a damaged or missing storage as no snoozes', () => {
    mem.setItem(SNOOZE_KEY, '{"pf": "soon"}');
    expect(readSnoozes(now)).toEqual({});
    mem.setItem(SNOOZE_KEY, 'not json');
    expect(readSnoozes(now)).toEqual({});
    delete (globalThis as { localStorage?: unknown }).localStorage;
    expect(snooze(list[1], now)).toEqual({ 'storage-low': now + SNOOZE_MS });
  });
});

describe('fix answer', () => {
  const rows: [string, number, object | undefined, string, ReturnType<typeof fixOutcome>][] = [
    ['fixed', 200, { fixed: true, output: 'ok' }, '', { fixed: true }],
    ['error text', 422, { fixed: false, error: 'pkg: no such package', detail: 'missing' }, '', { fixed: false, message: 'pkg: no such package' }],
    ['detail when no error', 422, { fixed: false, error: '', detail: 'still missing' }, '', { fixed: false, message: 'still missing' }],
    ['200 without fixed is no fix', 200, {}, '', { fixed: false, message: 'HTTP 200' }],
    ['plain-text refusal', 400, undefined, 'id required\n', { fixed: false, message: 'id required' }],
    ['nothing at all', 502, undefined, '', { fixed: false, message: 'HTTP 502' }],
  ];
  it.each(rows)('%s', (_, status, data, text, want) => {
    expect(fixOutcome(status, data as never, text)).toEqual(want);
  });
});
