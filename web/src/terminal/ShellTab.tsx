// The Shell tab of the stack page's drawer: a terminal emulator in one of the
// stack's containers. The emulator and its fit add-on are loaded only when
// the tab opens; the connection rules live in session.ts.
import { useEffect, useRef, useState } from 'preact/hooks';
import { postJSON } from '../lib/api';
import { t } from '../lib/i18n';
import { loadAuth } from '../state/actions';
import { toast } from '../lib/toasts';
import { execURL, fixOutcome, ShellSession, type ShellStatus, type Socket } from './session';
import './shell.css';
import { terminalTheme } from './theme';

const STATUS_KEYS: Record<ShellStatus, string> = {
  connected: 'terminal.connected',
  connecting: 'terminal.connecting',
  error: 'terminal.error',
  stale: 'terminal.stale',
  closed: 'terminal.closed',
};

export function ShellTab({ stack, containers }: { stack: string; containers: string[] }) {
  const [container, setContainer] = useState(containers[0] ?? '');
  useEffect(() => {
    if (!containers.includes(container)) setContainer(containers[0] ?? '');
  }, [containers.join('\n')]);

  if (!container) return <p class="muted pad">{t('terminal.noContainers')}</p>;
  return (
    <div class="shell-tab">
      {containers.length > 1 && (
        <label class="shell-pick">
          {t('terminal.container')}{' '}
          <select value={container} onChange={(e) => setContainer((e.target as HTMLSelectElement).value)}>
            {containers.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </label>
      )}
      <ShellView key={container} stack={stack} container={container} />
    </div>
  );
}

function ShellView({ stack, container }: { stack: string; container: string }) {
  const box = useRef<HTMLDivElement>(null);
  const session = useRef<ShellSession | null>(null);
  const [status, setStatus] = useState<ShellStatus>('connecting');
  const [stale, setStale] = useState<string | null>(null);
  const [fixing, setFixing] = useState(false);
  const [fixError, setFixError] = useState('');

  useEffect(() => {
    let gone = false;
    let cleanup = () => {};
    void (async () => {
      const [{ Terminal }, { FitAddon }] = await Promise.all([
        import('@xterm/xterm'),
        import('@xterm/addon-fit'),
        import('@xterm/xterm/css/xterm.css'),
      ]);
      if (gone || !box.current) return;
      const term = new Terminal({
        fontSize: 12,
        fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
        cursorBlink: true,
        scrollback: 5000,
        theme: terminalTheme(),
      });
      const fit = new FitAddon();
      term.loadAddon(fit);
      term.open(box.current);
      try {
        fit.fit();
      } catch {
        // A box without a size yet: the resize observer fits it later.
      }
      const s = new ShellSession(execURL(location, stack, container), {
        screen: {
          write: (data, done) => term.write(data, done),
          clear: () => term.reset(),
          size: () => ({ cols: term.cols, rows: term.rows }),
          focus: () => term.focus(),
        },
        open: (url) => new WebSocket(url) as unknown as Socket,
        text: t,
        onStatus: setStatus,
        onStale: (reason) => setStale(reason),
        recheckAuth: () => void loadAuth(),
      });
      session.current = s;
      const data = term.onData((d) => s.input(d));
      const themeWatch = new MutationObserver(() => {
        term.options.theme = terminalTheme();
      });
      themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
      const resizes = new ResizeObserver(() => {
        try {
          fit.fit();
        } catch {
          return;
        }
        s.sendSize();
      });
      resizes.observe(box.current);
      s.connect();
      cleanup = () => {
        themeWatch.disconnect();
        s.dispose();
        resizes.disconnect();
        data.dispose();
        term.dispose();
        session.current = null;
      };
    })();
    return () => {
      gone = true;
      cleanup();
    };
  }, [stack, container]);

  const restart = async () => {
    setFixing(true);
    const res = await postJSON('/api/conditions/fix', {
      id: 'podman-stale',
      timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    });
    setFixing(false);
    const out = fixOutcome(res);
    if (out.fixed) {
      setFixError('');
      setStale(null);
      session.current?.reconnect();
      return;
    }
    const msg = out.error || (res.status === 0 ? t('api.noAnswer') : t('terminal.fixFailed'));
    setFixError(msg);
    toast(msg, 'error');
  };

  return (
    <div class="shell-view">
      <div class={`shell-status shell-${status}`} data-status={status}>
        <span>{container}</span> <span>{t(STATUS_KEYS[status])}</span>
      </div>
      {stale !== null && (
        <div class="shell-stale" role="alert">
          <strong>{t('terminal.staleTitle')}</strong>
          <p>{t('terminal.staleText')}</p>
          {stale && <p class="muted">{stale}</p>}
          {fixError && <p class="shell-fix-error">{fixError}</p>}
          <p>
            <button onClick={restart} disabled={fixing}>
              {t('terminal.restart')}
            </button>{' '}
            {t('terminal.orRoot')} <code>service podman_service restart</code>
          </p>
        </div>
      )}
      <div class="shell-box" ref={box} />
    </div>
  );
}
