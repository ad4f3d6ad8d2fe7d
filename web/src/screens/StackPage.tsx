import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { lazyScreen } from '../components/Lazy';
import { Drawer } from '../components/Drawer';
import { StackIcon } from '../components/StackIcon';
import { StatusChip } from '../components/StatusChip';
import { t } from '../lib/i18n';
import { bannerFailure, failureTitle, progressPhrase } from '../lib/ops';
import { effectiveTab, type StackTab } from '../lib/router';
import { clock, when } from '../lib/time';
import { dismissFailure, follow, loadOutput, loadSelected, runOperation } from '../state/actions';
import { opOf, useAppState, useStore, type Port, type ServiceView, type StackDetail } from '../state/store';
import { getJSON } from '../lib/api';
import { switchEngine, type Texts } from '../lib/editing';
import {
  applyChanges,
  dismissConflict,
  dropEdit,
  editing,
  editOf,
  freshTemplate,
  isDirty,
  NAME_RULE,
  notNow,
  reloadFromServer,
  rename,
  revert,
  save,
  setFreshEngine,
  syncEdit,
  textsOf,
} from '../state/editing';
import { DeleteDialog } from './stack/DeleteDialog';
import type { FilesProps } from './stack/Files';
import { RecoveryControl, RestartControl } from './stack/Policies';
import { LoginCard, Mounts, NetworkEditor, type Mount } from './stack/ServiceEdits';
import { UpdatePanel } from './stack/UpdatePanel';
import { VersionDialog } from './stack/VersionDialog';
import '../styles/stackedit.css';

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


type ServiceWithMounts = ServiceView & { volumes?: Mount[] | null };

function Services({ stack, editable }: { stack: StackDetail; editable: boolean }) {
  const services = (stack.services ?? []) as ServiceWithMounts[];
  const composeError = (stack as { composeError?: string }).composeError;
  if (composeError) {
    return (
      <div class="banner danger compose-error" role="alert">
        <strong>{t('sp.edit.composeError')}</strong> <code>{composeError}</code>
      </div>
    );
  }
  if (services.length === 0) return <p class="muted">{t('stack.noServices')}</p>;
  const known = [...new Set(services.flatMap((sv) => (sv.networks ?? []).map((n) => n.network)))];
  return (
    <div class="services">
      <LoginCard name={stack.name} />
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
              {!editable && sv.hostNetwork && <li>{t('stack.hostNetwork')}</li>}
              {!editable && sv.noNetwork && <li>{t('stack.noNetwork')}</li>}
              {!editable &&
                (sv.networks ?? []).map((n) => (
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
            {editable && <Mounts stack={stack} service={sv.name} mounts={sv.volumes ?? []} />}
            {editable && !stack.director && <NetworkEditor stack={stack} service={sv.name} networks={known} />}
          </article>
        );
      })}
    </div>
  );
}

// The file tabs load the code editor when one first opens.
const FilesTab = lazyScreen<FilesProps>(
  () => import('./stack/Files').then((m) => m.Files),
  () => <div class="spinner" aria-hidden="true" />,
);

// Published web ports of the stack, as links to open the app.
function openLinks(stack: StackDetail): string[] {
  const host = stack.linkHost || location.hostname;
  const where = host.includes(':') ? `[${host}]` : host;
  const out: string[] = [];
  for (const sv of stack.services ?? []) {
    const live = liveContainers(stack, sv).flatMap((c) => c.ports ?? []);
    for (const p of live.length ? live : (sv.ports ?? [])) {
      if (p.hostPort > 0 && (!p.protocol || p.protocol === 'tcp')) {
        const url = `http://${where}:${p.hostPort}/`;
        if (!out.includes(url)) out.push(url);
      }
    }
  }
  return out;
}

function OpenLink({ stack }: { stack: StackDetail }) {
  const links = openLinks(stack);
  if (links.length === 0) {
    if ((stack as { ownAddress?: boolean }).ownAddress && !stack.linkHost) return <span class="muted small" title={t('sp.open.noAddress')}>{t('sp.open.noLink')}</span>;
    return null;
  }
  return (
    <span class="open-links">
      <a class="button" href={links[0]} target="_blank" rel="noreferrer">
        {t('sp.open.open')}
      </a>
      {links.length > 1 && (
        <details class="menu-wrap">
          <summary class="button" title={t('sp.open.others', links.length)} aria-label={t('sp.open.others', links.length)}>
            ▾
          </summary>
          <div class="menu" role="menu">
            {links.slice(1).map((l) => (
              <a key={l} role="menuitem" href={l} target="_blank" rel="noreferrer">
                {l}
              </a>
            ))}
          </div>
        </details>
      )}
    </span>
  );
}

function Title({ stack, isNew }: { stack: StackDetail; isNew: boolean }) {
  const label = stack.displayName || stack.name;
  const [edit, setEdit] = useState<string | null>(null);
  if (edit === null) {
    return (
      <h1 class="clip editable-title" title={t('sp.edit.renameTitle')} tabIndex={0} onClick={() => setEdit(label)} onKeyDown={(e) => e.key === 'Enter' && setEdit(label)}>
        {label}
      </h1>
    );
  }
  const ok = NAME_RULE.test(edit);
  const done = async () => {
    if (!ok) return;
    if (edit === label || (await rename(stack.name, edit))) setEdit(null);
  };
  return (
    <input
      class={`title-input${ok ? '' : ' invalid'}`}
      aria-label={t('sp.edit.renameTitle')}
      aria-invalid={!ok}
      value={edit}
      ref={(el) => el?.focus()}
      onInput={(e) => setEdit((e.target as HTMLInputElement).value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') void done();
        if (e.key === 'Escape') {
          e.stopPropagation();
          setEdit(null);
        }
      }}
      onBlur={() => setEdit(null)}
      data-new={isNew ? '1' : undefined}
    />
  );
}

type EngineInfo = { name: string; enabled?: boolean; description?: string };

function EngineSwitch({ name, engine }: { name: string; engine: string }) {
  const [engines, setEngines] = useState<EngineInfo[]>([]);
  const [ask, setAsk] = useState<string | null>(null);
  useEffect(() => {
    void getJSON<{ engines?: EngineInfo[] }>('/api/engine').then((a) => setEngines((a.data?.engines ?? []).filter((e) => e.enabled)));
  }, []);
  if (engines.length < 2) return null;
  const doSwitch = (to: string, force: boolean) => {
    const e = editOf(name);
    const next = freshTemplate(to);
    const fresh = editing.get().fresh;
    if (!e || !next || !fresh) return;
    const r = switchEngine(e.texts, fresh.template, next);
    if (r.ask && !force) {
      setAsk(to);
      return;
    }
    setFreshEngine(to, next, next);
    setAsk(null);
  };
  return (
    <>
      <label class="engine-switch">
        <span class="muted small">{t('sp.new.engine')}</span>
        <select value={engine} onChange={(e) => doSwitch((e.target as HTMLSelectElement).value, false)}>
          {engines.map((e) => (
            <option key={e.name} value={e.name}>
              {e.name}
            </option>
          ))}
        </select>
      </label>
      {ask && (
        <Dialog title={t('sp.new.switchTitle')} onClose={() => setAsk(null)}>
          <p>{t('sp.new.switchAsk', engine, ask)}</p>
          <div class="dialog-buttons">
            <button onClick={() => setAsk(null)}>{t('sp.new.keep', engine)}</button>
            <button class="danger" onClick={() => doSwitch(ask, true)}>
              {t('sp.new.switch')}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}

const FILE_OF: Record<StackTab, keyof Texts | null> = { services: null, compose: 'compose', env: 'env', makejail: 'makejail' };

export function StackPage({ name, tab }: { name: string; tab?: StackTab }) {
  const s = useAppState();
  const ed = useStore(editing);
  const fresh = ed.fresh?.detail.name === name ? ed.fresh : null;
  const stack = fresh ? fresh.detail : s.selected?.name === name ? s.selected : null;
  const edit = ed.edits[name];
  const [confirmStop, setConfirmStop] = useState(false);
  const [hiddenFailure, setHiddenFailure] = useState<string | null>(null);
  const [updatesOpen, setUpdatesOpen] = useState(false);
  const [version, setVersion] = useState<{ service: string; pinned: boolean; perService: boolean } | null>(null);
  const [deleting, setDeleting] = useState(false);

  useEffect(() => {
    setUpdatesOpen(false);
    if (editing.get().fresh?.detail.name === name) return;
    void loadSelected(name, false);
    void loadOutput(name);
  }, [name]);
  useEffect(() => {
    if (stack?.busy && !opOf(name).streaming) void follow(name, {});
  }, [name, !!stack?.busy]);
  useEffect(() => {
    if (stack && !fresh && !stack.notLoaded) syncEdit(stack);
  }, [stack?.name, stack?.composeHash, stack?.notLoaded, fresh]);

  // Unsaved edits: the browser asks before the page is left, and this page
  // asks before another stack (or screen) is opened.
  const changed = isDirty(edit);
  const dirty = changed || (!!fresh && !!edit);
  useEffect(() => {
    if (!dirty) return;
    const onLeave = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    const onClick = (e: MouseEvent) => {
      const a = (e.target as HTMLElement).closest?.('a[href^="#/"]') as HTMLAnchorElement | null;
      if (!a || e.defaultPrevented) return;
      const href = a.getAttribute('href') ?? '';
      const here = '#/stacks/' + encodeURIComponent(name);
      if (href === here || href.startsWith(here + '/')) return;
      if (!confirm(t('sp.edit.discardAsk', stack?.displayName || name))) {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      dropEdit(name);
    };
    window.addEventListener('beforeunload', onLeave);
    document.addEventListener('click', onClick, true);
    return () => {
      window.removeEventListener('beforeunload', onLeave);
      document.removeEventListener('click', onClick, true);
    };
  }, [dirty, name, !!fresh]);

  if (!stack) {
    return (
      <section class="screen">
        <div class="spinner" aria-hidden="true" />
      </section>
    );
  }
  const isNew = !!fresh;
  const op = opOf(name);
  const active = op.state === 'running' || op.state === 'watching';
  const disabled = !!stack.busy || op.streaming || isNew;
  const running = stack.status?.state === 'running' || stack.status?.state === 'partial';
  const failure = !active ? bannerFailure(stack) : null;
  const failureKey = failure ? `${failure.action}@${failure.at}` : '';
  const phrase = active ? progressPhrase(op.output) : '';
  const director = !!(stack.director || edit?.texts.director);
  const current = effectiveTab(tab, director);
  const tabs: [StackTab, string][] = [
    ['services', 'stack.tabServices'],
    ['compose', director ? 'stack.tabDirector' : 'stack.tabCompose'],
  ];
  if (director) tabs.push(['makejail', 'stack.tabMakejail']);
  tabs.push(['env', 'stack.tabEnv']);
  const base = '#/stacks/' + encodeURIComponent(name);
  const file = FILE_OF[current];
  const fileKey: keyof Texts | null = file === 'compose' && director ? 'director' : file;
  const label = stack.displayName || stack.name;
  const saving = !!edit?.saving;
  const editable = !stack.notLoaded;

  return (
    <div class="stack-page">
      <section class="screen">
        <header class="stack-head">
          <StackIcon stack={stack} icons={s.icons} />
          <div class="stack-title">
            <Title stack={stack} isNew={isNew} />
            <div class="meta">
              {isNew ? <span class="muted">{t('sp.new.unsaved')}</span> : <StatusChip stack={stack} />}
              {staleNote(stack) && <span class="muted">{staleNote(stack)}</span>}
              {stack.notLoaded && <span class="muted">{t('stack.notLoaded')}</span>}
              {isNew && <EngineSwitch name={name} engine={stack.engine ?? 'podman'} />}
            </div>
          </div>
          <span class="spacer" />
          <div class="actions">
            {!isNew && <OpenLink stack={stack} />}
            {!isNew &&
              (running ? (
                <button disabled={disabled} onClick={() => setConfirmStop(true)}>
                  {t('action.stopDialog')}
                </button>
              ) : (
                <button class="primary" disabled={disabled} onClick={() => void runOperation(name, 'up')}>
                  {t('action.start')}
                </button>
              ))}
            {!isNew && (
              <button disabled={disabled} onClick={() => void runOperation(name, 'restart')}>
                {t('action.restart')}
              </button>
            )}
            {!isNew && (
              <button aria-expanded={updatesOpen} onClick={() => setUpdatesOpen(!updatesOpen)}>
                {t('sp.upd.open')}
              </button>
            )}
            {!isNew && (
              <button class="danger" disabled={disabled} onClick={() => setDeleting(true)}>
                {t('sp.del.open')}
              </button>
            )}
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
        {edit?.conflict && (
          <div class="banner danger conflict" role="alert">
            <span>{t('sp.edit.conflict')}</span>
            <button onClick={() => void reloadFromServer(name)}>{t('sp.edit.reload')}</button>
            <button class="link" onClick={() => dismissConflict(name)}>
              {t('stack.dismiss')}
            </button>
          </div>
        )}
        {edit?.pendingApply && running && !changed && (
          <div class="banner info apply" role="status">
            <span>{t('sp.edit.applyHint')}</span>
            <button class="primary" disabled={disabled} onClick={() => void applyChanges(name)}>
              {t('sp.edit.apply')}
            </button>
            <button class="link" title={t('sp.edit.notNowTitle')} onClick={() => notNow(name)}>
              {t('sp.edit.notNow')}
            </button>
          </div>
        )}
        {updatesOpen && !isNew && <UpdatePanel stack={stack} disabled={disabled} onVersion={setVersion} />}
        {!isNew && (
          <details class="policies card">
            <summary>{t('sp.pol.title')}</summary>
            <div class="row">
              <RestartControl stack={stack} />
              <RecoveryControl stack={stack} />
            </div>
          </details>
        )}
        <div class="tab-row">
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
          <span class="spacer" />
          {edit && editable && dirty && (
            <>
              {!isNew && (
                <button title={t('sp.edit.revertTitle')} onClick={() => revert(name)}>
                  {t('sp.edit.revert')}
                </button>
              )}
              <button class="primary" id="save-button" disabled={saving} onClick={() => void save(name)}>
                {isNew ? (saving ? t('sp.edit.creating') : t('sp.edit.create')) : saving ? t('sp.edit.saving') : t('sp.edit.save')}
              </button>
            </>
          )}
        </div>
        <div class="tab-body">
          {current === 'services' || !fileKey ? (
            <Services stack={stack} editable={editable && !!edit} />
          ) : !edit ? (
            <pre class="file-text">{textsOf(stack)[fileKey]}</pre>
          ) : (
            <FilesTab key={fileKey} name={name} file={fileKey} label={t(tabs.find(([id]) => id === current)![1])} dir={stack.dir} director={director} />
          )}
        </div>
      </section>
      <Drawer stack={stack} />
      {confirmStop && (
        <Dialog title={t('action.stopTitle')} onClose={() => setConfirmStop(false)}>
          <p>{t('action.stopConfirm', label)}</p>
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
      {version && (
        <VersionDialog stack={stack} service={version.service} pinned={version.pinned} perService={version.perService} onClose={() => setVersion(null)} />
      )}
      {deleting && <DeleteDialog stack={stack} onClose={() => setDeleting(false)} />}
    </div>
  );
}
