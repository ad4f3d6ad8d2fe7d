import { describe, expect, it } from 'vitest';
import { execURL, fixOutcome, HIGH_WATER, ShellSession, sizeFrame, type Screen, type Socket } from './session';

class FakeSocket implements Socket {
  binaryType = 'blob';
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop(code = 1006, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
}

function rig() {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const written: string[] = [];
  const callbacks: (() => void)[] = [];
  const statuses: string[] = [];
  const stale: string[] = [];
  let clears = 0;
  let authChecks = 0;
  const screen: Screen = {
    write: (d, done) => {
      written.push(typeof d === 'string' ? d : new TextDecoder().decode(d));
      if (done) callbacks.push(done);
    },
    clear: () => void clears++,
    size: () => ({ cols: 100, rows: 30 }),
    focus: () => {},
  };
  const s = new ShellSession('ws://h/api/stacks/web/exec?container=c', {
    screen,
    open: () => {
      const ws = new FakeSocket();
      sockets.push(ws);
      return ws;
    },
    text: (k, ...a) => `${k}(${a.join(',')})`,
    onStatus: (st) => statuses.push(st),
    onStale: (r) => stale.push(r),
    recheckAuth: () => void authChecks++,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => {},
  });
  return { s, sockets, timers, written, callbacks, statuses, stale, clears: () => clears, auth: () => authChecks };
}

describe('shell session', () => {
  it('builds the exec address from the page', () => {
    expect(execURL({ protocol: 'http:', host: 'h:3567' }, 'my app', 'a/b')).toBe(
      'ws://h:3567/api/stacks/my%20app/exec?container=a%2Fb',
    );
    expect(execURL({ protocol: 'https:', host: 'h' }, 'web', 'c')).toBe('wss://h/api/stacks/web/exec?container=c');
  });

  it('sends the size on open, input only while open, sizes on resize', () => {
    const r = rig();
    r.s.connect();
    r.s.input('lost');
    r.sockets[0].open();
    r.s.input('ls\r');
    r.s.sendSize();
    expect(r.sockets[0].sent).toEqual([sizeFrame(100, 30), '0ls\r', '1{"Cols":100,"Rows":30}']);
    expect(r.statuses).toEqual(['connecting', 'connected']);
  });

  it('reconnects eight times with growing delays, then gives up', () => {
    const r = rig();
    r.s.connect();
    for (let i = 0; i < 9; i++) {
      r.sockets[i].drop();
      if (i < 8) r.timers[i].fn();
    }
    expect(r.timers.map((t) => t.ms)).toEqual([500, 1000, 1500, 2000, 2500, 3000, 3000, 3000]);
    const lines = r.written.filter((w) => w.includes('terminal.'));
    expect(lines).toHaveLength(9);
    expect(lines[0]).toContain('terminal.reconnecting(1)');
    expect(lines[7]).toContain('terminal.reconnecting(8)');
    expect(lines[8]).toContain('terminal.disconnected()');
    expect(r.auth()).toBe(9);
  });

  it('binary output resets the retry count', () => {
    const r = rig();
    r.s.connect();
    r.sockets[0].drop();
    r.timers[0].fn();
    r.sockets[1].open();
    r.sockets[1].onmessage?.({ data: new TextEncoder().encode('hi').buffer });
    r.sockets[1].drop();
    expect(r.timers[1].ms).toBe(500);
  });

  it('no shell and stale service close without reconnecting', () => {
    const a = rig();
    a.s.connect();
    a.sockets[0].drop(4001, 'no shell');
    expect(a.timers).toHaveLength(0);
    expect(a.clears()).toBe(1);
    expect(a.written.at(-1)).toContain('terminal.noShell');
    expect(a.statuses.at(-1)).toBe('closed');

    const b = rig();
    b.s.connect();
    b.sockets[0].drop(4002, 'podman 4.3 runs since 10:00');
    expect(b.timers).toHaveLength(0);
    expect(b.stale).toEqual(['podman 4.3 runs since 10:00']);
    expect(b.statuses.at(-1)).toBe('stale');
    b.s.reconnect();
    expect(b.sockets).toHaveLength(2);
  });

  it('drops output above the high-water mark and says how much once drained', () => {
    const r = rig();
    r.s.connect();
    r.sockets[0].open();
    const big = new Uint8Array(HIGH_WATER + 1).buffer;
    r.sockets[0].onmessage?.({ data: big });
    r.sockets[0].onmessage?.({ data: new Uint8Array(524288).buffer });
    r.sockets[0].onmessage?.({ data: new Uint8Array(524288).buffer });
    expect(r.written).toHaveLength(1);
    r.callbacks[0]();
    expect(r.written.at(-1)).toContain('terminal.dropped(1.0)');
    r.sockets[0].onmessage?.({ data: 'after' });
    expect(r.written.at(-1)).toBe('after');
  });

  it('a closed tab never reconnects', () => {
    const r = rig();
    r.s.connect();
    r.s.dispose();
    r.sockets[0].drop();
    expect(r.timers).toHaveLength(0);
  });
});

describe('fixOutcome', () => {
  const cases: [string, Parameters<typeof fixOutcome>[0], { fixed: boolean; error: string }][] = [
    ['fixed', { ok: true, status: 200, data: { fixed: true, error: '' }, text: '' }, { fixed: true, error: '' }],
    // A 2xx answer that does not say fixed is no success.
    ['2xx without fixed', { ok: true, status: 200, data: { fixed: false, error: 'still stale' }, text: '' }, { fixed: false, error: 'still stale' }],
    ['2xx with no body', { ok: true, status: 204, text: '' }, { fixed: false, error: '' }],
    ['422 with error', { ok: false, status: 422, data: { fixed: false, error: 'service: not found\nmore' }, text: '' }, { fixed: false, error: 'service: not found' }],
    ['plain-text 501', { ok: false, status: 501, text: 'not implemented\n' }, { fixed: false, error: 'not implemented' }],
  ];
  for (const [name, res, want] of cases) {
    it(name, () => expect(fixOutcome(res)).toEqual(want));
  }
});
