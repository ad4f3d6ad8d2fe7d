import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguage } from '../lib/testing';
import { subscribeToasts, type Toast } from '../lib/toasts';
import { runInstall } from './install';
import { opOf, store } from './store';

beforeAll(() => useLanguage('en'));

const tick = () => new Promise((r) => setTimeout(r, 0));
const text = (body: string, status: number, headers: Record<string, string> = {}) =>
  new Response(body, { status, headers: { 'Content-Type': 'text/plain', ...headers } });

let toasts: Toast[] = [];
let unsubscribe = () => {};
beforeEach(() => {
  store.set({ ops: {}, stacks: [], selected: null, route: { screen: 'store' } });
  vi.stubGlobal('location', { hash: '#/store' });
  // Every reload the run starts answers "not found".
  vi.stubGlobal('fetch', vi.fn(async () => text('', 404)));
  unsubscribe = subscribeToasts((l) => (toasts = l));
});
afterEach(() => {
  unsubscribe();
  vi.unstubAllGlobals();
});

const body = { name: 'media server', manifest: 'services: {}' };

describe('the install run', () => {
  it.each([
    ['a refusal without the stack id', async () => text('not installed: port 8080 is published by web\n', 409), 'not installed: port 8080 is published by web'],
    ['an empty refusal', async () => text('', 500), 'HTTP 500'],
    ['no answer at all', async () => Promise.reject(new TypeError('Failed to fetch\nmore')), 'Failed to fetch'],
  ])('%s keeps the wizard open with the message', async (_, answer, want) => {
    const r = await runInstall(body, 'media server', answer as typeof fetch);
    expect(r).toEqual({ refused: want });
    expect(location.hash).toBe('#/store');
    expect(store.get().ops).toEqual({});
  });

  it('shows a refusal with the stack id as the stack in error, with the first line and a 10 s toast', async () => {
    vi.useFakeTimers();
    const answer = async () => text('media-server is busy\nsecond line\n', 409, { 'X-Quorl-Stack-Id': 'media-server' });
    const r = await runInstall(body, 'media server', answer as typeof fetch);
    expect(r).toEqual({ accepted: 'media-server' });
    expect(location.hash).toBe('#/stacks/media-server');
    expect(store.get().selected?.name).toBe('media-server');
    expect(store.get().stacks?.find((s) => s.name === 'media-server')?.busy).toBeUndefined();
    const op = opOf('media-server');
    expect([op.state, op.message]).toEqual(['error', 'media-server is busy']);
    expect(op.output).toBe('Installing media server...\n[ERROR]: media-server is busy\nsecond line\n');
    expect(toasts.map((x) => x.message)).toEqual(['Install failed: media-server is busy']);
    vi.advanceTimersByTime(9_000);
    expect(toasts).toHaveLength(1);
    vi.advanceTimersByTime(1_100);
    expect(toasts).toHaveLength(0);
    vi.useRealTimers();
  });

  it.each([
    ['[quorl] checking web stays up for 1m0s\n[quorl] web has stayed up for 1m0s\n', 'idle', ''],
    ['pulling\n[error] image not found\n', 'error', 'image not found'],
    ['[ERROR] upper case is no failure line\n', 'idle', ''],
  ])('follows the stream %j to its end: %s', async (stream, state, message) => {
    const answer = async () => text(stream, 200, { 'X-Quorl-Stack-Id': 'media-server' });
    const r = await runInstall(body, 'media server', answer as typeof fetch);
    expect(r).toEqual({ accepted: 'media-server' });
    await vi.waitFor(() => expect(opOf('media-server').streaming).toBe(false));
    await tick();
    const op = opOf('media-server');
    expect([op.state, op.message]).toEqual([state, message]);
    expect(op.output).toBe('Installing media server...\n' + stream);
  });

  it('names the stack "installing:" and the name when the header is missing', async () => {
    const r = await runInstall(body, 'media server', (async () => text('ok\n', 200)) as typeof fetch);
    expect(r).toEqual({ accepted: 'installing:media server' });
    await vi.waitFor(() => expect(opOf('installing:media server').streaming).toBe(false));
  });
});
