import { useEffect, useState } from 'preact/hooks';
import { Conditions } from '../components/Conditions';
import { Dialog } from '../components/Dialog';
import { StackIcon } from '../components/StackIcon';
import { StatusChip } from '../components/StatusChip';
import { getJSON } from '../lib/api';
import { t } from '../lib/i18n';
import { appLink, readOpenBy } from '../lib/names';
import { problemLine } from '../lib/ops';
import { isStringList, readChoice, readJSON, writeKey } from '../lib/storage';
import { hasUpdate, imageTag, sortStacks, type StackEntry, type UpdateState } from '../lib/stacks';
import { failureText } from '../lib/status';
import { loadStacks, runOperation, updateAll } from '../state/actions';
import { opOf, useAppState } from '../state/store';

function updateText(u: UpdateState | undefined): { text: string; title?: string } {
  switch (u?.state) {
    case 'available':
    case 'upgrade':
      return { text: t('update.to', '↑ ', u.toVersion ?? u.newTag ?? '') };
    case 'pinned':
      return { text: t('update.pinned') };
    case 'current':
      return { text: t('update.current') };
    case 'unknown':
      return { text: t('update.unknown'), title: t('update.unknownHint') };
    default:
      return { text: '' };
  }
}

// An app's link: its provider name when the user opens apps by name and this
// device resolves the names, else its address.
function AppLink({ stack, address }: { stack: string; address: string }) {
  const s = useAppState();
  const href = appLink(address, { openBy: readOpenBy(), trust: s.trust, names: s.names, key: stack });
  return (
    <a href={href} target="_blank" rel="noreferrer" onClick={(e) => e.stopPropagation()}>
      {href.replace(/^https?:\/\//, '').replace(/\/$/, '')}
    </a>
  );
}

function StackActions({ x }: { x: StackEntry }) {
  const running = x.status?.state === 'running' || x.status?.state === 'partial';
  const off = !!x.busy || opOf(x.name).streaming;
  const stop = (e: Event) => e.stopPropagation();
  return (
    <div class="actions" onClick={stop} onKeyDown={stop}>
      {running ? (
        <button disabled={off} onClick={() => void runOperation(x.name, 'down')}>
          {t('action.stop')}
        </button>
      ) : (
        <button class="primary" disabled={off} onClick={() => void runOperation(x.name, 'up')}>
          {t('action.start')}
        </button>
      )}
      <button disabled={off} onClick={() => void runOperation(x.name, 'restart')}>
        {t('action.restart')}
      </button>
      <button disabled={off} onClick={() => void runOperation(x.name, 'update')}>
        {t('action.update')}
      </button>
    </div>
  );
}

function AdoptBanner({ stacks }: { stacks: StackEntry[] }) {
  const [names, setNames] = useState<string[] | null>(null);
  const [hidden, setHidden] = useState<string[]>(() => readJSON('quorl.adoptHidden', [], isStringList));
  useEffect(() => {
    if (names !== null || stacks.length === 0) return;
    setNames([]);
    void getJSON<{ names?: string[] }>('/api/adopt/names').then((a) => {
      if (a.ok && Array.isArray(a.data?.names)) setNames(a.data!.names!);
    });
  }, [stacks.length > 0]);
  const visible = (names ?? []).filter((n) => !hidden.includes(n));
  if (visible.length === 0) return null;
  return (
    <div class="banner info">
      <span>{visible.length === 1 ? t('adopt.one') : t('adopt.many', visible.length)}</span>
      <a class="button" href="#/adopt">
        {t('adopt.open')}
      </a>
      <button
        class="link"
        onClick={() => {
          const all = names ?? [];
          writeKey('quorl.adoptHidden', JSON.stringify(all));
          setHidden(all);
        }}
      >
        {t('adopt.hide')}
      </button>
    </div>
  );
}

function UpdateReview({ stacks, onClose }: { stacks: StackEntry[]; onClose: () => void }) {
  const s = useAppState();
  const ready = stacks.filter((x) => hasUpdate(s.fleet.stacks[x.name]) && !x.busy);
  const [ticked, setTicked] = useState<string[]>(ready.map((x) => x.name));
  return (
    <Dialog title={t('fleet.review', ready.length)} onClose={onClose}>
      <p class="muted">{t('fleet.tick')}</p>
      <ul class="review">
        {ready.map((x) => {
          const u = s.fleet.stacks[x.name];
          return (
            <li key={x.name}>
              <label>
                <input
                  type="checkbox"
                  checked={ticked.includes(x.name)}
                  onChange={(e) => {
                    const on = (e.target as HTMLInputElement).checked;
                    setTicked(on ? [...ticked, x.name] : ticked.filter((n) => n !== x.name));
                  }}
                />
                <strong>{x.displayName || x.name}</strong> <span class="muted">{u?.tag ?? ''} → {u?.newTag ?? u?.toVersion ?? ''}</span>
              </label>
            </li>
          );
        })}
      </ul>
      <div class="dialog-buttons">
        <button onClick={onClose}>{t('dialog.cancel')}</button>
        <button
          class="primary"
          disabled={ticked.length === 0}
          onClick={() => {
            onClose();
            void updateAll(ticked);
          }}
        >
          {t('fleet.updateN', ticked.length)}
        </button>
      </div>
    </Dialog>
  );
}

export function Dashboard() {
  const s = useAppState();
  const [view, setView] = useState(() => readChoice('quorl.stacks.view', ['cards', 'list'] as const, 'list'));
  const [review, setReview] = useState(false);

  if (s.stacks === null) {
    if (s.stacksError !== null) {
      return (
        <section class="screen empty-state">
          <h1>{t('dash.failedTitle')}</h1>
          <p>{s.stacksError === 0 ? t('dash.failedNoAnswer') : t('dash.failedStatus', s.stacksError)}</p>
          <button class="primary" onClick={() => void loadStacks()}>
            {t('dash.tryAgain')}
          </button>
        </section>
      );
    }
    return (
      <section class="screen empty-state">
        <div class="spinner" aria-hidden="true" />
        <p>{t('dash.loading')}</p>
      </section>
    );
  }
  const stacks = sortStacks(s.stacks);
  if (stacks.length === 0) {
    return (
      <section class="screen empty-state">
        <Conditions />
        <h1>{t('dash.emptyTitle')}</h1>
        <p>{t('dash.emptyText')}</p>
        <div class="row">
          <a class="button primary" href="#/store">
            {t('dash.openStore')}
          </a>
          <a class="button" href="#/adopt">
            {t('dash.adopt')}
          </a>
        </div>
      </section>
    );
  }
  const running = stacks.filter((x) => x.status?.state === 'running').length;
  const stopped = stacks.filter((x) => x.status?.state === 'stopped').length;
  const updates = stacks.filter((x) => hasUpdate(s.fleet.stacks[x.name])).length;
  const problems = stacks.filter((x) => problemLine(x));
  const setViewStored = (v: 'cards' | 'list') => {
    setView(v);
    writeKey('quorl.stacks.view', v);
  };

  return (
    <section class="screen dashboard">
      <header class="screen-head">
        <h1>{t('dash.title')}</h1>
        <div class="row">
          {updates > 0 && (
            <button onClick={() => setReview(true)}>{t('fleet.updateAllN', updates)}</button>
          )}
          <div class="segmented" role="group" aria-label={t('dash.view')}>
            <button aria-pressed={view === 'cards'} onClick={() => setViewStored('cards')}>
              {t('dash.cards')}
            </button>
            <button aria-pressed={view === 'list'} onClick={() => setViewStored('list')}>
              {t('dash.list')}
            </button>
          </div>
        </div>
      </header>
      <p class="summary">
        {running === stacks.length ? t('dash.running', running) : t('dash.someRunning', running)}
        {stopped > 0 && ' ' + t('dash.stopped', stopped)}
        {updates > 0 && ' · ' + t('fleet.available', updates, updates === 1 ? '' : 's')}
        {problems.length > 0 && (
          <span class="problem-summary">
            {' · '}
            {problems
              .slice(0, 2)
              .map((x) => `${x.displayName || x.name} ${problemLine(x)}`)
              .join(', ')}
            {problems.length > 2 && ' ' + t('dash.more', problems.length - 2)}{' '}
            <a href={'#/stacks/' + encodeURIComponent(problems[0].name)}>{t('dash.viewProblem')}</a>
          </span>
        )}
      </p>
      <Conditions />
      <AdoptBanner stacks={stacks} />
      <div class={view === 'cards' ? 'cards' : 'list'}>
        {stacks.map((x) => {
          const u = updateText(s.fleet.stacks[x.name]);
          const engine = x.state?.engine || 'podman';
          const open = () => (location.hash = '#/stacks/' + encodeURIComponent(x.name));
          const title = x.displayName || x.name;
          const failed = failureText(x, s.ops[x.name]);
          return (
            <article
              key={x.name}
              class="stack-card card"
              tabIndex={0}
              data-stack={x.name}
              onClick={open}
              onKeyDown={(e) => {
                if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                  e.preventDefault();
                  open();
                }
              }}
            >
              <StackIcon stack={x} icons={s.icons} />
              <div class="stack-card-main">
                <h2 class="clip" title={title}>
                  {title}
                </h2>
                <div class="meta">
                  <StatusChip stack={x} />
                  <span class="engine" title={engine === 'podman' ? t('engine.podman') : t('engine.other', engine)}>
                    {engine === 'podman' ? <img src="/engines/podman.svg" alt={engine} width={16} height={16} /> : engine}
                  </span>
                  {imageTag(x.compose, x.env) && <code>{imageTag(x.compose, x.env)}</code>}
                  {u.text && <span title={u.title}>{u.text}</span>}
                  {x.state?.restart && <span class="muted">{x.state.restart}</span>}
                  {x.linkHost && <AppLink stack={x.name} address={`http://${x.linkHost}`} />}
                </div>
                {failed && (
                  <p class="card-failure clip" role="alert" title={failed}>
                    {failed}
                  </p>
                )}
              </div>
              <StackActions x={x} />
            </article>
          );
        })}
      </div>
      {review && <UpdateReview stacks={stacks} onClose={() => setReview(false)} />}
    </section>
  );
}

