import { beforeAll, describe, expect, it } from 'vitest';
import type { Answer } from './api';
import { useLanguage } from './testing';
import { adoptAllItems, adoptBody, adoptOne, errorLine, startFailure, type Candidate } from './adopt';

const web: Candidate = { id: 'c1', name: 'web', image: 'img', state: 'running', engine: 'podman', service: 'img' };
const shop: Candidate = { id: 'project:shop', name: 'shop', image: 'a', state: 'running', engine: 'podman', composeFiles: ['compose.yml'] };
const broken: Candidate = { id: 'c2', name: 'old', image: 'x', state: 'exited', engine: 'podman', error: 'podman kept no run command for this container' };

function scripted(answers: Record<string, Partial<Answer<unknown>>>) {
  const calls: string[] = [];
  const send = (async (method: string, url: string, body?: unknown) => {
    calls.push(`${method} ${url}${body === undefined ? '' : ' ' + JSON.stringify(body)}`);
    const a = answers[url] ?? { ok: false, status: 404, text: 'no' };
    return { ok: false, status: 200, text: '', ...a };
  }) as unknown as typeof import('./api').request;
  return { calls, send };
}

beforeAll(() => useLanguage('en'));

describe('adopt', () => {
  it('names a project by its id and a container by its name', () => {
    expect(adoptBody(shop, false)).toEqual({ container: 'project:shop', engine: 'podman', replace: false });
    expect(adoptBody(web, true)).toEqual({ container: 'web', engine: 'podman', replace: true });
    expect(adoptAllItems([web, shop, broken])).toEqual([web]);
  });

  it.each([
    ['a clean start', true, 200, 'pulling\nstarted\n', null],
    ['an error line', true, 200, 'x\n[error] port 8080 is taken\n', 'start web: port 8080 is taken'],
    ['an upper-case marker', true, 200, '[ERROR]: no space\n', 'start web: no space'],
    ['a marker alone', true, 200, '[error]\n', 'start web: failed'],
    ['a marker inside a line', true, 200, 'echo [error]\n', null],
    ['a refusal', false, 409, 'stack is busy\n', 'start web: stack is busy'],
  ])('judges the start it makes: %s', (_what, ok, status, text, want) => {
    expect(startFailure('web', { ok, status, text })).toBe(want);
  });

  it('starts a replaced running container the daemon did not start', async () => {
    const { calls, send } = scripted({
      '/api/adopt': { ok: true, data: { id: 'web', notes: null, replaced: true, service: 'img', started: false } },
      '/api/stacks/web/up': { ok: true, text: '[error] image not found\n' },
    });
    const out = await adoptOne(web, true, send);
    expect(out).toEqual({ stack: 'web', notes: [], startError: 'start web: image not found' });
    expect(calls).toEqual(['POST /api/adopt {"container":"web","engine":"podman","replace":true}', 'POST /api/stacks/web/up']);
  });

  it('leaves the start to the daemon when it started, and side by side', async () => {
    for (const [replace, started] of [
      [true, true],
      [false, false],
    ]) {
      const { calls, send } = scripted({
        '/api/adopt': { ok: true, data: { id: 'web', notes: ['n'], replaced: replace, service: 'img', started } },
      });
      expect(await adoptOne(web, replace, send)).toEqual({ stack: 'web', notes: ['n'] });
      expect(calls).toHaveLength(1);
    }
  });

  it('reports a refused adoption', async () => {
    const { send } = scripted({ '/api/adopt': { ok: false, status: 409, text: 'replacing web would leave behind data\n' } });
    expect((await adoptOne(web, true, send)).error).toBe('replacing web would leave behind data');
  });

  it('finds the first error line in any case', () => {
    expect(errorLine('a\n[Error] first\n[error] second')).toBe('first');
    expect(errorLine('fine')).toBeNull();
  });
});
