import { describe, expect, it, vi } from 'vitest';
import { EventClient, type SourceLike } from './events';

function harness() {
  const sources: (SourceLike & { url: string })[] = [];
  const timers: { fn: () => void; ms: number; id: number }[] = [];
  let visible = true;
  let nextId = 1;
  const deps = {
    open: (url: string) => {
      const s = { url, onopen: null, onmessage: null, onerror: null, readyState: 0, close: vi.fn(() => (s.readyState = 2)) } as SourceLike & { url: string };
      sources.push(s);
      return s;
    },
    setTimer: (fn: () => void, ms: number) => {
      const id = nextId++;
      timers.push({ fn, ms, id });
      return id;
    },
    clearTimer: (id: unknown) => {
      const i = timers.findIndex((t) => t.id === id);
      if (i >= 0) timers.splice(i, 1);
    },
    visible: () => visible,
    onEvent: vi.fn(),
    recheckAuth: vi.fn(),
    reloadAll: vi.fn(),
    reloadConditions: vi.fn(),
  };
  const client = new EventClient(deps);
  const last = () => sources[sources.length - 1];
  const fail = () => {
    const s = last();
    s.readyState = 2;
    s.onerror!({});
  };
  const runTimers = () => {
    const due = timers.splice(0);
    due.forEach((t) => t.fn());
    return due.map((t) => t.ms);
  };
  return { client, deps, sources, timers, last, fail, runTimers, setVisible: (v: boolean) => (visible = v) };
}

describe('event stream client', () => {
  it('backs off 1.5, 3, 6, 12 then 15 s and resets on open', () => {
    const h = harness();
    h.client.open();
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      h.fail();
      waits.push(...h.runTimers());
    }
    expect(waits).toEqual([1500, 3000, 6000, 12000, 15000, 15000, 15000]);
    expect(h.deps.recheckAuth).toHaveBeenCalledTimes(7);
    h.last().onopen!({});
    expect(h.deps.reloadAll).toHaveBeenCalledTimes(1); // opened after failures
    expect(h.client.currentDelay()).toBe(1500);
    h.fail();
    expect(h.runTimers()).toEqual([1500]);
  });

  it('a first open reloads only the conditions', () => {
    const h = harness();
    h.client.open();
    h.last().onopen!({});
    expect(h.deps.reloadConditions).toHaveBeenCalledTimes(1);
    expect(h.deps.reloadAll).not.toHaveBeenCalled();
  });

  it('ignores messages that are not JSON and keeps one source', () => {
    const h = harness();
    h.client.open();
    const first = h.last();
    h.client.open();
    expect(first.close).toHaveBeenCalled();
    first.onmessage!({ data: '{"type":"stack"}' }); // from the closed source
    h.last().onmessage!({ data: 'not json' });
    h.last().onmessage!({ data: '{"type":"stack-busy","name":"a","busy":"up"}' });
    expect(h.deps.onEvent).toHaveBeenCalledTimes(1);
    expect(h.deps.onEvent).toHaveBeenCalledWith({ type: 'stack-busy', name: 'a', busy: 'up' });
  });

  it('does not retry while hidden; closes a minute after hiding and reopens when shown', () => {
    const h = harness();
    h.client.open();
    h.setVisible(false);
    h.client.visibilityChanged();
    expect(h.timers.map((t) => t.ms)).toEqual([60000]);
    h.runTimers();
    expect(h.client.isOpen()).toBe(false);
    h.setVisible(true);
    h.client.visibilityChanged();
    expect(h.deps.reloadAll).toHaveBeenCalledTimes(1);
    expect(h.client.isOpen()).toBe(true);

    h.setVisible(false);
    h.fail();
    expect(h.timers.length).toBe(0); // hidden: no retry
  });
});
