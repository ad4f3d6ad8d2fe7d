// The shell's connection: the exec WebSocket of one container, the frames
// both sides use, reconnecting with growing delays, and the back-pressure
// rule that drops output the screen cannot keep up with. It knows nothing of
// the terminal emulator: the screen and the socket are handed in, so the
// rules run in tests without a browser.

export type ShellStatus = 'connecting' | 'connected' | 'error' | 'stale' | 'closed';

// What the session needs of the terminal emulator.
export interface Screen {
  // Writes output; done runs once the emulator has rendered it.
  write(data: string | Uint8Array, done?: () => void): void;
  clear(): void;
  size(): { cols: number; rows: number };
  focus(): void;
}

// The subset of WebSocket the session uses.
export interface Socket {
  binaryType: string;
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface SessionDeps {
  screen: Screen;
  open: (url: string) => Socket;
  text: (key: string, ...args: (string | number)[]) => string;
  onStatus: (s: ShellStatus) => void;
  // Close code 4002: the reason the daemon gave ("" when none).
  onStale: (reason: string) => void;
  // Every close: the sign-in may have ended.
  recheckAuth: () => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (id: unknown) => void;
}

export const CLOSE_NO_SHELL = 4001;
export const CLOSE_STALE = 4002;
export const MAX_RETRIES = 8;
export const HIGH_WATER = 2 * 1024 * 1024;
export const LOW_WATER = 64 * 1024;
const OPEN = 1;
const GREY = '\x1b[90m';
const YELLOW = '\x1b[33m';
const RESET = '\x1b[0m';

// ws: or wss: (for a page loaded over HTTPS), the page's host, the stack's
// exec route for the container.
export function execURL(loc: { protocol: string; host: string }, stack: string, container: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${loc.host}/api/stacks/${encodeURIComponent(stack)}/exec?container=${encodeURIComponent(container)}`;
}

export function retryDelay(n: number): number {
  return Math.min(500 * n, 3000);
}

export const inputFrame = (data: string) => '0' + data;
export const sizeFrame = (cols: number, rows: number) => '1' + JSON.stringify({ Cols: cols, Rows: rows });

function sizeOf(data: unknown): number {
  if (typeof data === 'string') return data.length;
  if (data instanceof ArrayBuffer) return data.byteLength;
  if (ArrayBuffer.isView(data)) return data.byteLength;
  return 0;
}

export class ShellSession {
  private ws: Socket | null = null;
  private retries = 0;
  private timer: unknown = null;
  private closed = false;
  private pending = 0;
  private dropped = 0;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;

  constructor(private readonly url: string, private readonly deps: SessionDeps) {
    this.setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = deps.clearTimer ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>));
  }

  connect(): void {
    if (this.closed) return;
    this.deps.onStatus('connecting');
    const ws = this.deps.open(this.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.deps.onStatus('connected');
      this.sendSize();
      this.deps.screen.focus();
    };
    ws.onmessage = (ev) => this.receive(ev.data);
    ws.onerror = () => {
      if (this.ws === ws) this.deps.onStatus('error');
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.deps.recheckAuth();
      this.closedWith(ev.code, ev.reason);
    };
  }

  // Keystrokes from the emulator; dropped while the socket is not open.
  input(data: string): void {
    if (this.ws && this.ws.readyState === OPEN) this.ws.send(inputFrame(data));
  }

  // The box changed size (after the emulator was fitted to it).
  sendSize(): void {
    if (!this.ws || this.ws.readyState !== OPEN) return;
    const { cols, rows } = this.deps.screen.size();
    this.ws.send(sizeFrame(cols, rows));
  }

  // The retry button of the stale panel, after a fix.
  reconnect(): void {
    if (this.closed) return;
    this.cancelTimer();
    this.deps.screen.clear();
    this.retries = 0;
    const old = this.ws;
    this.ws = null;
    old?.close();
    this.connect();
  }

  // The tab closed: no reconnect, ever.
  dispose(): void {
    this.closed = true;
    this.cancelTimer();
    const ws = this.ws;
    this.ws = null;
    ws?.close();
  }

  private receive(data: unknown): void {
    const binary = typeof data !== 'string';
    if (binary) this.retries = 0;
    const n = sizeOf(data);
    if (this.pending > HIGH_WATER) {
      this.dropped += n;
      return;
    }
    this.pending += n;
    const chunk = binary ? new Uint8Array(data as ArrayBuffer) : (data as string);
    this.deps.screen.write(chunk, () => this.rendered(n));
  }

  private rendered(n: number): void {
    this.pending -= n;
    if (this.dropped > 0 && this.pending < LOW_WATER) {
      const mb = (this.dropped / (1024 * 1024)).toFixed(1);
      this.dropped = 0;
      this.deps.screen.write(`\r\n${YELLOW}${this.deps.text('terminal.dropped', mb)}${RESET}\r\n`);
    }
  }

  private closedWith(code: number, reason: string): void {
    if (code === CLOSE_NO_SHELL) {
      this.deps.onStatus('closed');
      this.deps.screen.clear();
      this.deps.screen.write(this.deps.text('terminal.noShell') + '\r\n');
      return;
    }
    if (code === CLOSE_STALE) {
      this.deps.onStatus('stale');
      this.deps.screen.clear();
      this.deps.onStale(reason);
      return;
    }
    if (this.closed) return;
    if (this.retries < MAX_RETRIES) {
      this.retries++;
      this.deps.onStatus('connecting');
      this.deps.screen.write(`\r\n${GREY}${this.deps.text('terminal.reconnecting', this.retries)}${RESET}\r\n`);
      this.timer = this.setTimer(() => {
        this.timer = null;
        this.connect();
      }, retryDelay(this.retries));
      return;
    }
    this.deps.onStatus('closed');
    this.deps.screen.write(`\r\n${GREY}${this.deps.text('terminal.disconnected')}${RESET}\r\n`);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
}

// The verdict of the stale panel's fix (POST /api/conditions/fix): fixed only
// when the answer says "fixed": true; otherwise the failure it gives (its
// "error", else its first line), or "" when it gives none.
export function fixOutcome(res: { ok: boolean; status: number; data?: unknown; text: string }): {
  fixed: boolean;
  error: string;
} {
  const d = (res.data ?? {}) as { fixed?: unknown; error?: unknown };
  if (res.ok && d.fixed === true) return { fixed: true, error: '' };
  const err = typeof d.error === 'string' && d.error.trim() ? d.error : res.text;
  return { fixed: false, error: (err.trim().split('\n')[0] ?? '').trim() };
}
