import { afterEach, describe, expect, it, vi } from 'vitest';
import { getJSON, request } from './api';

describe('routes the daemon does not answer yet', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('are asked once, and later reads still give their own answer', async () => {
    const fetchFn = vi.fn(async () => new Response('not implemented\n', { status: 501, headers: { 'Content-Type': 'text/plain' } }));
    vi.stubGlobal('fetch', fetchFn);
    const first = await getJSON('/api/networks?engine=podman');
    const again = await getJSON('/api/networks');
    expect(first).toMatchObject({ ok: false, status: 501, text: 'not implemented\n' });
    expect(again).toMatchObject({ ok: false, status: 501, text: 'not implemented\n' });
    expect(fetchFn).toHaveBeenCalledTimes(1);
    // A change is still sent: only reads are spared.
    await request('POST', '/api/networks', { name: 'x' });
    expect(fetchFn).toHaveBeenCalledTimes(2);
  });
});
