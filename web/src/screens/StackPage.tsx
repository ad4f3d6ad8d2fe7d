import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { Drawer } from '../components/Drawer';
import { StackIcon } from '../components/StackIcon';
import { StatusChip } from '../components/StatusChip';
import { t } from '../lib/i18n';
import { bannerFailure, failureTitle, progressPhrase } from '../lib/ops';
import { effectiveTab, type StackTab } from '../lib/router';
import { dismissFailure, follow, loadSelected, runOperation } from '../state/actions';
import { opOf, useAppState, type StackDetail } from '../state/store';

function when(at: string | undefined): string {
  if (!at) return '';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  const time = d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  if (d.toDateString() === new Date().toDateString()) return time;
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' }) + ' ' + time;
}

function staleNote(stack: StackDetail): string {
  const st = stack.status;
  if (!st?.staleSince) return '';
  const engine = stack.state?.engine || stack.engine || 'podman';
  if (st.state === 'unknown' || !st.state) return t('stack.staleUnknown', engine);
  const time = new Date(st.staleSince).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return t('stack.staleFrom', engine, time);
}

function Services({ stack }: { stack: StackDetail }) {
  const services = stack.services ?? [];
  if (services.length === 0) return <p class="muted">{t('stack.noServices')}</p>;
  return (
    <div class="services">
      {services.map((sv) => {
        const live = (stack.status?.containers ?? []).filter((c) => c.service === sv.name || c.name.includes(`_${sv.name}_`) || c.name === sv.name);
        return (
          <article class="service card" key={sv.name}>
            <h3>{sv.name}</h3>
            {sv.image && <code class="image">{sv.image}</code>}
            <ul class="kv">
              {live.map((c) => (
                <li key={c.name}>
                  <span class="muted">{c.name}</span> <span>{c.state}</span> {c.detail && <span class="muted">{c.detail}</span>}
                </li>
              ))}
              {sv.hostNetwork && <li>{t('stack.hostNetwork')}</li>}
              {sv.noNetwork && <li>{t('stack.noNetwork')}</li>}
              {(sv.networks ?? []).map((n) => (
                <li key={n.network}>
                  <span class="muted">{n.network}</span> {n.ip ?? ''} {n.ip6 ?? ''}
                </li>
              ))}
            </ul>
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
          <div>
            <h1>{stack.displayName || stack.name}</h1>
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
