import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguage } from '../lib/testing';
import { subscribeToasts, type Toast } from '../lib/toasts';
import { editing, editOf, isDirty, save, setRestartPolicy, setText, syncEdit, updateCheck, type UpdateCheck } from './editing';
import { store, type StackDetail } from './store';

beforeAll(() => useLanguage('en'));

const json = (o: unknown, status = 200) => new Response(JSON.stringify(o), { status, headers: { 'Content-Type': 'application/json' } });

function stubFetch(handler: (url: string, init?: RequestInit) => Response | Promise<Response>) {
  const f = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => handler(String(input), init));
  vi.stubGlobal('fetch', f);
  return f;
}

let toasts: Toast[] = [];
let unsub = () => {};
const detail: StackDetail = { name: 'web', compose: 'services: {}\n', env: 'A=1\n', composeHash: 'h1', status: { state: 'running' } } as StackDetail;

beforeEach(() => {
  editing.set({ edits: {}, fresh: null });
  store.set({ selected: detail, stacks: [detail], route: { screen: 'stacks', stack: 'web' } });
  syncEdit(detail);
  unsub = subscribeToasts((l) => (toasts = l));
});
afterEach(() => {
  unsub();
  vi.unstubAllGlobals();
});

describe('saving', () => {
  it('keeps the edits and shows the conflict on 409', async () => {
    setText('web', 'env', 'A=2\n');
    const f = stubFetch(() => new Response('changed', { status: 409 }));
    await save('web');
    const body = JSON.parse(String(f.mock.calls[0][1]?.body));
    expect(body).toEqual({ compose: 'services: {}\n', env: 'A=2\n', baseHash: 'h1' });
    expect(editOf('web')?.conflict).toBe(true);
    expect(editOf('web')?.texts.env).toBe('A=2\n');
    expect(isDirty(editOf('web'))).toBe(true);
  });

  it('takes the new hash, shows warnings for 20 s and marks a running stack to apply', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    setText('web', 'env', 'A=2\n');
    stubFetch((url) => (url.endsWith('/save') ? json({ composeHash: 'h2', warnings: ['careful'] }) : json(detail)));
    await save('web');
    const e = editOf('web')!;
    expect([e.hash, e.pendingApply, isDirty(e), e.loaded.env]).toEqual(['h2', true, false, 'A=2\n']);
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([
      ['success', 'Changes saved'],
      ['error', 'careful'],
    ]);
    vi.advanceTimersByTime(19000);
    expect(toasts.some((t) => t.message === 'careful')).toBe(true);
    vi.advanceTimersByTime(1500);
    expect(toasts.some((t) => t.message === 'careful')).toBe(false);
    vi.useRealTimers();
  });

  it('refuses a stack whose files did not load', async () => {
    store.set({ selected: { ...detail, notLoaded: true } });
    const f = stubFetch(() => json({}));
    await save('web');
    expect(f).not.toHaveBeenCalled();
    expect(toasts.at(-1)?.message).toMatch(/did not load/);
  });
});

describe('update check', () => {
  it('asks once within two minutes', async () => {
    const answer: UpdateCheck = { state: 'current', services: [] };
    const f = stubFetch(() => json(answer));
    const t0 = 1_000_000;
    await updateCheck('web', t0);
    await updateCheck('web', t0 + 119_000);
    expect(f).toHaveBeenCalledTimes(1);
    await updateCheck('web', t0 + 121_000);
    expect(f).toHaveBeenCalledTimes(2);
  });
});

describe('policies', () => {
  it('tells when the daemon did not answer', async () => {
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    expect(await setRestartPolicy('web', { policy: 'always', retries: 0 })).toBe(false);
    expect(toasts.at(-1)?.message).toBe('Restart policy not saved: quorld did not answer');
  });
});
