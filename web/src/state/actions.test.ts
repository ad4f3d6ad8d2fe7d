import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguage } from '../lib/testing';
import { follow, loadConditions, onEvent, runOperation } from './actions';
import { idleOp, opOf, store } from './store';

beforeAll(() => useLanguage('en'));

// A streamed answer whose chunks the test pushes one by one.
function controlledStream() {
  let ctl!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (ctl = c) });
  const enc = new TextEncoder();
  return {
    response: new Response(body, { status: 200, headers: { 'Content-Type': 'text/plain' } }),
    push: (s: string) => ctl.enqueue(enc.encode(s)),
    end: () => ctl.close(),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const json = (o: unknown, status = 200) =>
  new Response(JSON.stringify(o), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => {
  store.set({ ops: {}, stacks: [{ name: 'web', status: { state: 'stopped' } }], selected: null, route: { screen: 'stacks' } });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function stubFetch(handler: (url: string, init?: RequestInit) => Response | Promise<Response>) {
  const f = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => handler(String(input), init));
  vi.stubGlobal('fetch', f);
  return f;
}

describe('running an operation', () => {
  it('follows the stream, notices the watch and ends in error on an [error] line', async () => {
    const s = controlledStream();
    const f = stubFetch((url) => (url === '/api/stacks/web/up' ? s.response : json([])));
    const done = runOperation('web', 'up');
    expect(opOf('web')).toMatchObject({ state: 'running', message: 'Starting…', output: '' });
    s.push('$ podman-compose up -d\n');
    await tick();
    s.push('[quorl] checking web stays up for 60s\n');
    await tick();
    expect(opOf('web')).toMatchObject({ state: 'watching', message: 'Checking it stays up' });
    s.push('[error]: web_app_1 exited\n');
    s.end();
    await done;
    expect(opOf('web')).toMatchObject({ state: 'error', message: 'web_app_1 exited', streaming: false });
    expect(f.mock.calls[0][1]?.method).toBe('POST');
  });

  it('ends idle when the only marker is upper case', async () => {
    const s = controlledStream();
    stubFetch((url) => (url === '/api/stacks/web/restart' ? s.response : json([])));
    const done = runOperation('web', 'restart');
    s.push('[ERROR] not ours\n');
    s.end();
    await done;
    expect(opOf('web')).toMatchObject({ state: 'idle', message: '' });
  });

  it('reports a refusal with the first two lines of the answer', async () => {
    stubFetch((url) =>
      url.endsWith('/down') ? new Response('another operation is running\nup since 10:00\nmore\n', { status: 409 }) : json([]),
    );
    await runOperation('web', 'down');
    expect(opOf('web').state).toBe('error');
    expect(opOf('web').message).toBe('another operation is running up since 10:00');
    expect(opOf('web').output).toContain('[ERROR]: another operation is running');
  });

  it('reports an unreachable daemon with the error\'s first line', async () => {
    stubFetch(() => {
      throw new TypeError('Failed to fetch\nat somewhere');
    });
    await runOperation('web', 'up');
    expect(opOf('web')).toMatchObject({ state: 'error', message: 'Failed to fetch' });
  });

  it('stops writing the first run once a second one starts', async () => {
    const first = controlledStream();
    const second = controlledStream();
    let n = 0;
    stubFetch((url) => (url.endsWith('/up') ? (n++ === 0 ? first.response : second.response) : json([])));
    const a = runOperation('web', 'up');
    first.push('first run\n');
    await tick();
    const b = runOperation('web', 'up');
    second.push('second run\n');
    await tick();
    first.push('late words of the first run\n');
    first.end();
    await a;
    second.end();
    await b;
    expect(opOf('web').output).toBe('second run\n');
  });
});

describe('following an operation', () => {
  it('polls the output until it is done', async () => {
    vi.useFakeTimers();
    store.set({ selected: { name: 'web' } });
    const answers = [
      json({ action: 'update', done: false, text: '$ podman pull a/b\n' }),
      json({ action: 'update', done: false, text: '$ podman pull a/b\n[quorl] checking web stays up for 60s\n' }),
      json({ action: 'update', done: true, text: 'all done\n' }),
    ];
    stubFetch(() => answers.shift()!);
    const done = follow('web', {});
    await vi.advanceTimersByTimeAsync(0);
    expect(opOf('web')).toMatchObject({ state: 'running', message: 'Updating…', following: true });
    await vi.advanceTimersByTimeAsync(1500);
    expect(opOf('web').message).toBe('Checking it stays up');
    await vi.advanceTimersByTimeAsync(1500);
    await done;
    expect(opOf('web')).toMatchObject({ state: 'idle', message: '', output: 'all done\n', following: false });
  });

  it('gives up after two polls without an answer, keeping the text', async () => {
    vi.useFakeTimers();
    store.set({ selected: { name: 'web' }, ops: { web: { ...idleOp, output: 'kept' } } });
    const f = stubFetch(() => {
      throw new TypeError('Failed to fetch');
    });
    const done = follow('web', { untilDone: true });
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(f).toHaveBeenCalledTimes(2);
    expect(opOf('web').output).toBe('kept');
  });

  it('waits for the expected action', async () => {
    vi.useFakeTimers();
    const answers = [
      json({ action: 'up', done: true, text: 'old' }),
      json({ action: 'update', done: true, text: 'new' }),
    ];
    const f = stubFetch(() => answers.shift()!);
    const done = follow('web', { expect: 'update', untilDone: true });
    await vi.advanceTimersByTimeAsync(3000);
    await done;
    expect(f).toHaveBeenCalledTimes(2);
    expect(opOf('web').output).toBe('new');
  });
});

describe('events', () => {
  it('updates the list from stack and stack-busy events, and reloads it for an unknown stack', () => {
    const f = stubFetch(() => json([]));
    onEvent({ type: 'stack', name: 'web', status: { state: 'running', containers: [] }, linkHost: 'web.lan' });
    expect(store.get().stacks![0]).toMatchObject({ status: { state: 'running' }, linkHost: 'web.lan' });
    onEvent({ type: 'stack-busy', name: 'web', busy: 'down' });
    expect(store.get().stacks![0].busy).toBe('down');
    expect(f).not.toHaveBeenCalled();
    onEvent({ type: 'stack', name: 'other', status: { state: 'running' } });
    expect(f).toHaveBeenCalledWith('/api/stacks', expect.anything());
  });

  it('drops a removed stack and its selection', () => {
    vi.stubGlobal('location', { hash: '#/stacks/web' });
    store.set({ selected: { name: 'web' }, route: { screen: 'stacks', stack: 'web' } });
    onEvent({ type: 'stack-removed', name: 'web' });
    expect(store.get().stacks).toEqual([]);
    expect(store.get().selected).toBeNull();
    expect(location.hash).toBe('#/stacks');
  });
});

describe('host conditions', () => {
  it('the event replaces the list; an answer without a list keeps the last one', async () => {
    store.set({ conditions: null });
    const list = [{ id: 'pf', severity: 'critical' }];
    onEvent({ type: 'conditions', conditions: list });
    expect(store.get().conditions).toEqual(list);
    onEvent({ type: 'conditions' }); // malformed: ignored
    expect(store.get().conditions).toEqual(list);
    stubFetch(() => json({ checkedAt: '', conditions: [] }));
    await loadConditions();
    expect(store.get().conditions).toEqual([]);
    stubFetch(() => new Response('boom', { status: 500 }));
    await loadConditions();
    expect(store.get().conditions).toEqual([]);
  });
});
