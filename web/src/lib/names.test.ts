import { afterEach, describe, expect, it, vi } from 'vitest';
import { appLink, checkTrust, nameLabel, NamesPoller, nextNamesDelay, readSkipped, skipName, trustURLs, type NamesState } from './names';

const S = (v: Partial<NamesState>): NamesState => ({ ready: false, ...v });

describe('names polling delays', () => {
  // Each row: the answers in turn (null: the request failed), and the waits
  // that follow them (null: no further request).
  const rows: [string, (NamesState | null)[], (number | null)[]][] = [
    ['failed requests double from 5 s to 60 s', [null, null, null, null, null, null], [5000, 10000, 20000, 40000, 60000, 60000]],
    ['no provider and an error doubles too', [S({ error: 'x' }), S({ error: 'x' }), S({ error: 'x' })], [5000, 10000, 20000]],
    ['paired, not ready: every 5 s', [S({ provider: 'p' }), S({ provider: 'p' }), S({ provider: 'p' })], [5000, 5000, 5000]],
    ['paired but disconnected: stop', [S({ provider: 'p', disconnected: true, error: '401' })], [null]],
    ['ready: every 60 s', [S({ provider: 'p', ready: true }), S({ provider: 'p', ready: true })], [60000, 60000]],
    ['no provider, no error: stop', [S({})], [null]],
    ['a failure after ready doubles from 60 s', [S({ provider: 'p', ready: true }), null], [60000, 60000]],
    ['back to paired after failures: 5 s again', [null, null, null, S({ provider: 'p' })], [5000, 10000, 20000, 5000]],
  ];
  it.each(rows)('%s', (_, answers, want) => {
    let prev = 0;
    const got = answers.map((a) => {
      const d = nextNamesDelay(a, prev);
      if (d !== null) prev = d;
      return d;
    });
    expect(got).toEqual(want);
  });

  it('the poller asks again after each wait and stops when told', async () => {
    const timers: { fn: () => void; ms: number }[] = [];
    const answers = [null, null, S({ provider: 'p', ready: true })];
    const seen: (NamesState | null)[] = [];
    const p = new NamesPoller({
      load: async () => answers.shift() ?? null,
      onState: (s) => seen.push(s),
      setTimer: (fn, ms) => timers.push({ fn, ms }),
      clearTimer: () => {},
    });
    p.start();
    await vi.waitFor(() => expect(timers).toHaveLength(1));
    timers[0].fn();
    await vi.waitFor(() => expect(timers).toHaveLength(2));
    timers[1].fn();
    await vi.waitFor(() => expect(timers).toHaveLength(3));
    expect(timers.map((x) => x.ms)).toEqual([5000, 10000, 60000]);
    expect(seen[2]?.ready).toBe(true);
    p.stop();
    timers[2].fn(); // a timer that fires after stop asks once more but schedules nothing
    await new Promise((r) => setTimeout(r, 0));
    expect(timers).toHaveLength(3);
  });
});

describe('label rule', () => {
  const rows: [string, string][] = [
    ['My Media Server', 'my-media-server'],
    ['  Jelly.fin__ 10  ', 'jelly-fin-10'],
    ['a . _ b', 'a-b'],
    ['Café & Bar!', 'caf--bar'], // the blanks around & became one "-" each,
    ['--edge--', 'edge'],
    ['x--y', 'x--y'],
    ['***', ''],
    ['Nextcloud (AIO)', 'nextcloud-aio'],
  ];
  it.each(rows)('%j', (text, want) => {
    expect(nameLabel(text)).toBe(want);
  });
});

describe('trust check', () => {
  it('asks the secure name and the check name with its first label replaced', () => {
    expect(trustURLs('proxy.home.example')).toEqual(['https://proxy.home.example/trust/check', 'http://quorl-check.home.example/trust/check']);
  });

  const rows: [string, boolean, boolean, string][] = [
    ['both answer', true, true, 'trusted'],
    ['only the secure one', true, false, 'trusted'],
    ['only the plain one', false, true, 'untrusted'],
    ['neither', false, false, 'no-dns'],
  ];
  it.each(rows)('%s', async (_, secure, plain, want) => {
    const asked: RequestInit[] = [];
    const fetchFn = async (url: string, init: RequestInit) => {
      asked.push(init);
      if (url.startsWith('https://') ? secure : plain) return {};
      throw new TypeError('Failed to fetch');
    };
    expect(await checkTrust('proxy.home.example', fetchFn)).toBe(want);
    expect(asked.every((i) => i.mode === 'no-cors' && i.cache === 'no-store')).toBe(true);
  });

  it('gives up on a probe after its time', async () => {
    vi.useFakeTimers();
    try {
      const hang = (_: string, init: RequestInit) =>
        new Promise((_r, rej) => init.signal!.addEventListener('abort', () => rej(new Error('aborted'))));
      const p = checkTrust('proxy.home.example', hang);
      await vi.advanceTimersByTimeAsync(3999);
      let done = false;
      void p.then(() => (done = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await p).toBe('no-dns');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('links', () => {
  const names = S({ ready: true, domain: 'home.example', names: { web: { name: 'photos' }, api: { name: 'x', url: 'https://x.other/' } } });
  const rows: [string, Parameters<typeof appLink>[1], string][] = [
    ['by name with DNS', { openBy: 'name', trust: 'trusted', names, key: 'web' }, 'https://photos.home.example'],
    ['untrusted still resolves', { openBy: 'name', trust: 'untrusted', names, key: 'web' }, 'https://photos.home.example'],
    ["the record's own url", { openBy: 'name', trust: 'trusted', names, key: 'api' }, 'https://x.other/'],
    ['no DNS for the names', { openBy: 'name', trust: 'no-dns', names, key: 'web' }, 'http://10.0.0.5:8080'],
    ['trust not known yet', { openBy: 'name', trust: null, names, key: 'web' }, 'http://10.0.0.5:8080'],
    ['opened by address', { openBy: 'address', trust: 'trusted', names, key: 'web' }, 'http://10.0.0.5:8080'],
    ['no name for the app', { openBy: 'name', trust: 'trusted', names, key: 'other' }, 'http://10.0.0.5:8080'],
    ['provider not ready', { openBy: 'name', trust: 'trusted', names: { ...names, ready: false }, key: 'web' }, 'http://10.0.0.5:8080'],
  ];
  it.each(rows)('%s', (_, opts, want) => {
    expect(appLink('http://10.0.0.5:8080', opts)).toBe(want);
  });
});

describe('declined names', () => {
  afterEach(() => {
    delete (globalThis as { localStorage?: unknown }).localStorage;
  });
  it('are kept once each under their key', () => {
    const data = new Map<string, string>();
    (globalThis as { localStorage?: unknown }).localStorage = {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => data.set(k, v),
    };
    skipName('photos');
    skipName('photos');
    skipName('wiki');
    expect(JSON.parse(data.get('quorl.names.skipped')!)).toEqual(['photos', 'wiki']);
    data.set('quorl.names.skipped', '[1,2]');
    expect(readSkipped()).toEqual([]);
  });
});
