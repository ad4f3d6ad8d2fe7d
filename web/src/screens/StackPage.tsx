import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { Drawer } from '../components/Drawer';
import { StackIcon } from '../components/StackIcon';
import { StatusChip } from '../components/StatusChip';
import { t } from '../lib/i18n';
import { bannerFailure, failureTitle, progressPhrase } from '../lib/ops';
import { effectiveTab, type StackTab } from '../lib/router';
import { clock, when } from '../lib/time';
import { dismissFailure, follow, loadOutput, loadSelected, runOperation } from '../state/actions';
import { opOf, useAppState, type Port, type ServiceView, type StackDetail } from '../state/store';

function staleNote(stack: StackDetail): string {
  const st = stack.status;
  if (!st?.staleSince) return '';
  const engine = stack.state?.engine || stack.engine || 'podman';
  if (st.state === 'unknown' || !st.state) return t('stack.staleUnknown', engine);
  const since = new Date(st.staleSince);
  const time = Number.isNaN(since.getTime()) ? st.staleSince : clock(since, { seconds: true });
  return t('stack.staleFrom', engine, time);
}

// The words of container states the engines report; another state shows as
// the engine wrote it.
const CONTAINER_STATES: Record<string, string> = {
  running: 'container.running',
  starting: 'container.starting',
  restarting: 'container.restarting',
  crashed: 'container.crashed',
  exited: 'container.exited',
  stopped: 'container.stopped',
  created: 'container.created',
  paused: 'container.paused',
  dead: 'container.dead',
  removing: 'container.removing',
};
function containerState(state: string): string {
  return Object.hasOwn(CONTAINER_STATES, state) ? t(CONTAINER_STATES[state]) : state;
}

// A published port: the host's address and port, and the container's port.
// A TCP port opens in the browser; the host is the stack's own address when
// it has one, else the host this page came from.
function PortLine({ port, host }: { port: Port; host: string }) {
  const proto = port.protocol && port.protocol !== 'tcp' ? '/' + port.protocol : '';
  const where = `${host.includes(':') ? `[${host}]` : host}:${port.hostPort}`;
  const to = t('stack.portTo', port.containerPort + proto);
  if (port.hostPort <= 0) return <li class="port">{to}</li>;
  return (
    <li class="port">
      {proto ? <span class="mono">{where}</span> : (
        <a class="mono" href={`http://${where}/`} target="_blank" rel="noreferrer" title={t('stack.portOpen', where)}>
          {where}
        </a>
      )}{' '}
      <span class="muted">{to}</span>
    </li>
  );
}

function liveContainers(stack: StackDetail, sv: ServiceView) {
  return (stack.status?.containers ?? []).filter((c) => c.service === sv.name || c.name.includes(`_${sv.name}_`) || c.name === sv.name);
}


function Services({ stack }: { stack: StackDetail }) {
  const services = stack.services ?? [];
  if (services.length === 0) return <p class="muted">{t('stack.noServices')}</p>;
  return (
    <div class="services">
      {services.map((sv) => {
        const live = liveContainers(stack, sv);
        // Ports as the engine published them while a container runs, else as declared.
        const running = live.flatMap((c) => c.ports ?? []);
        const ports = running.length ? running : (sv.ports ?? []);
        const host = stack.linkHost || location.hostname;
        return (
          <article class="service card" key={sv.name} data-service={sv.name}>
            <h3 class="clip" title={sv.name}>
              {sv.name}
            </h3>
            {sv.image && (
              <code class="image clip" title={sv.image}>
                {sv.image}
              </code>
            )}
            <ul class="kv">
              {live.map((c) => (
                <li key={c.name}>
                  <span class="muted">{c.name}</span> <span>{containerState(c.state ?? '')}</span>
                  {c.detail && <div class="muted small">{c.detail}</div>}
                </li>
              ))}
              {live.length === 0 && <li class="muted">{t('stack.noContainer')}</li>}
              {sv.hostNetwork && <li>{t('stack.hostNetwork')}</li>}
              {sv.noNetwork && <li>{t('stack.noNetwork')}</li>}
              {(sv.networks ?? []).map((n) => (
                <li key={n.network}>
                  <span class="muted">{n.network}</span> {n.ip ?? ''} {n.ip6 ?? ''}
                </li>
              ))}
            </ul>
            {ports.length > 0 && (
              <>
                <h4>{t('stack.ports')}</h4>
                <ul class="kv ports">
                  {ports.map((p) => (
                    <PortLine key={`${p.hostPort}:${p.containerPort}/${p.protocol ?? ''}`} port={p} host={host} />
                  ))}
                </ul>
              </>
            )}
          </article>
        );
      })}
    </div>
  );
}

export function StackPage({ name, tab }: { name: string; tab?: StackTab }) {
  const s = useAppState();
  const stack = s.selected?.name === name ? s.selected : null;
  const [confirmStop, setConfirmStop] = useState(false);
  const [hiddenFailure, setHiddenFailure] = useState<string | null>(null);

  useEffect(() => {
    void loadSelected(name, false);
    void loadOutput(name);
  }, [name]);
  useEffect(() => {
    if (stack?.busy && !opOf(name).streaming) void follow(name, {});
  }, [name, !!stack?.busy]);

  if (!stack) {
    return (
      <section class="screen">
        <div class="spinner" aria-hidden="true" />
      </section>
    );
  }
  const op = opOf(name);
  const active = op.state === 'running' || op.state === 'watching';
  const disabled = !!stack.busy || op.streaming;
  const running = stack.status?.state === 'running' || stack.status?.state === 'partial';
  const failure = !active ? bannerFailure(stack) : null;
  const failureKey = failure ? `${failure.action}@${failure.at}` : '';
  const phrase = active ? progressPhrase(op.output) : '';
  const current = effectiveTab(tab, !!stack.director);
  const tabs: [StackTab, string][] = [
    ['services', 'stack.tabServices'],
    ['compose', 'stack.tabCompose'],
    ['env', 'stack.tabEnv'],
  ];
  if (stack.director) tabs.push(['makejail', 'stack.tabMakejail']);
  const base = '#/stacks/' + encodeURIComponent(name);

  return (
    <div class="stack-page">
      <section class="screen">
        <header class="stack-head">
          <StackIcon stack={stack} icons={s.icons} />
          <div class="stack-title">
            <h1 class="clip" title={stack.displayName || stack.name}>
              {stack.displayName || stack.name}
            </h1>
            <div class="meta">
              <StatusChip stack={stack} />
              {staleNote(stack) && <span class="muted">{staleNote(stack)}</span>}
              {stack.notLoaded && <span class="muted">{t('stack.notLoaded')}</span>}
            </div>
          </div>
          <span class="spacer" />
          <div class="actions">
            {running ? (
              <button disabled={disabled} onClick={() => setConfirmStop(true)}>
                {t('action.stopDialog')}
              </button>
            ) : (
              <button class="primary" disabled={disabled} onClick={() => void runOperation(name, 'up')}>
                {t('action.start')}
              </button>
            )}
            <button disabled={disabled} onClick={() => void runOperation(name, 'restart')}>
              {t('action.restart')}
            </button>
            <button disabled={disabled} onClick={() => void runOperation(name, 'update')}>
              {t('action.update')}
            </button>
          </div>
        </header>
        {(active || op.state === 'error' || op.message) && (
          <div class={`op-line op-${op.state}`} role="status">
            {active && <span class="spinner small" aria-hidden="true" />}
            <span class="op-message">{op.message}</span>
            {phrase && <span class="muted"> · {phrase}</span>}
          </div>
        )}
        {failure && hiddenFailure !== failureKey && (
          <div class="banner danger" role="alert">
            <strong>{failureTitle(failure.action)}</strong>
            <span>{failure.message}</span>
            <span class="muted">{when(failure.at)}</span>
            <button
              class="link"
              title={t('stack.dismissTitle')}
              onClick={async () => {
                if (await dismissFailure(name)) setHiddenFailure(failureKey);
              }}
            >
              {t('stack.dismiss')}
            </button>
          </div>
        )}
        <nav class="tabs" role="tablist">
          {tabs.map(([id, key]) => (
            <a
              key={id}
              role="tab"
              aria-selected={current === id}
              href={id === 'services' ? base : `${base}/${id}`}
              onClick={(e) => {
                // A change of tab on the same stack replaces the history entry.
                e.preventDefault();
                location.replace((e.currentTarget as HTMLAnchorElement).href);
              }}
            >
              {t(key)}
            </a>
          ))}
        </nav>
        <div class="tab-body">
          {current === 'services' ? <Services stack={stack} /> : <h2>{t(tabs.find(([id]) => id === current)![1])}</h2>}
        </div>
      </section>
      <Drawer stack={stack} />
      {confirmStop && (
        <Dialog title={t('action.stopTitle')} onClose={() => setConfirmStop(false)}>
          <p>{t('action.stopConfirm', stack.displayName || stack.name)}</p>
          <div class="dialog-buttons">
            <button onClick={() => setConfirmStop(false)}>{t('dialog.cancel')}</button>
            <button
              class="danger"
              onClick={() => {
                setConfirmStop(false);
                void runOperation(name, 'down');
              }}
            >
              {t('action.stop')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
