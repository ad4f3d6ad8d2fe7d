import { describe, expect, it, vi } from 'vitest';
import { endsSession, guardFetch } from './authguard';

const origin = 'http://host.local:3567';

describe('sign-in guard', () => {
  const rows: [string, number, boolean][] = [
    ['/api/stacks', 401, true],
    ['/catalog/catalog.json', 401, true],
    [`${origin}/api/events`, 401, true],
    ['/api/auth/login', 401, false],
    ['/api/auth/state', 401, false],
    ['https://registry.example/api/x', 401, false],
    ['http://host.local:9999/api/stacks', 401, false], // another port is another origin
    ['/favicon.svg', 401, false],
    ['/api/stacks', 403, false],
    ['/api/stacks', 200, false],
  ];
  it.each(rows)('%s %i', (url, status, want) => {
    expect(endsSession(url, status, origin)).toBe(want);
  });

  it('hands the answer to the caller and signals the overlay', async () => {
    const answer = new Response('no', { status: 401 });
    const inner = vi.fn(async () => answer) as unknown as typeof fetch;
    const onOut = vi.fn();
    const f = guardFetch(inner, origin, onOut);
    expect(await f('/api/stacks')).toBe(answer);
    expect(onOut).toHaveBeenCalledTimes(1);
    await f('/api/auth/login', { method: 'POST' });
    expect(onOut).toHaveBeenCalledTimes(1);
  });
});
