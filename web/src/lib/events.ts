// The event stream client: one EventSource on /api/events at a time, with a
// doubling retry delay (1.5 s up to 15 s) after failures, closed a minute
// after the page is hidden and reopened when it shows again. Timers, the
// page's visibility and the source are injected so the rules can be tested.

export const FIRST_DELAY = 1500;
export const MAX_DELAY = 15000;
export const HIDDEN_CLOSE = 60000;

export function nextDelay(delay: number): number {
  return Math.min(delay * 2, MAX_DELAY);
}

export interface SourceLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  readyState: number; // 2 is closed
  close(): void;
}

export interface EventDeps {
  open: (url: string) => SourceLike;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  visible: () => boolean;
  onEvent: (ev: { type: string; [k: string]: unknown }) => void;
  // After an error: ask whether we are still signed in.
  recheckAuth: () => void;
  // Opened after a failure, or shown again after hiding: reload everything shown.
  reloadAll: () => void;
  // Opened normally: only the conditions are reloaded.
  reloadConditions: () => void;
}

export class EventClient {
  private source: SourceLike | null = null;
  private delay = FIRST_DELAY;
  private retryTimer: unknown = null;
  private hideTimer: unknown = null;
  readonly waits: number[] = []; // delays used, newest last (for tests and diagnostics)

  constructor(private readonly deps: EventDeps) {}

  isOpen(): boolean {
    return this.source !== null;
  }

  currentDelay(): number {
    return this.delay;
  }

  open(): void {
    this.close();
    const src = this.deps.open('/api/events');
    this.source = src;
    src.onopen = () => {
      if (this.source !== src) return;
      const afterFailure = this.delay > FIRST_DELAY;
      this.delay = FIRST_DELAY;
      if (afterFailure) this.deps.reloadAll();
      else this.deps.reloadConditions();
    };
    src.onmessage = (ev) => {
      if (this.source !== src) return;
      let data: unknown;
      try {
        data = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (data && typeof data === 'object' && typeof (data as { type?: unknown }).type === 'string') {
        this.deps.onEvent(data as { type: string });
      }
    };
    src.onerror = () => {
      if (this.source !== src || src.readyState !== 2) return;
      this.source = null;
      this.deps.recheckAuth();
      if (!this.deps.visible()) return;
      const wait = this.delay;
      this.delay = nextDelay(this.delay);
      this.waits.push(wait);
      this.clearRetry();
      this.retryTimer = this.deps.setTimer(() => {
        this.retryTimer = null;
        if (this.source === null && this.deps.visible()) this.open();
      }, wait);
    };
  }

  close(): void {
    if (this.source) {
      const s = this.source;
      this.source = null;
      s.close();
    }
  }

  // The page's visibility changed.
  visibilityChanged(): void {
    if (!this.deps.visible()) {
      if (this.hideTimer === null) {
        this.hideTimer = this.deps.setTimer(() => {
          this.hideTimer = null;
          this.close();
        }, HIDDEN_CLOSE);
      }
      return;
    }
    if (this.hideTimer !== null) {
      this.deps.clearTimer(this.hideTimer);
      this.hideTimer = null;
    }
    if (this.source === null) {
      this.deps.reloadAll();
      this.clearRetry();
      this.open();
    }
  }

  private clearRetry(): void {
    if (this.retryTimer !== null) {
      this.deps.clearTimer(this.retryTimer);
      this.retryTimer = null;
    }
  }
}
