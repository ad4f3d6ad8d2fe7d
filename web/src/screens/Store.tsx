import { useEffect, useMemo, useState } from 'preact/hooks';
import { Dialog } from '../components/Dialog';
import { getJSON, postJSON } from '../lib/api';
import { categories, emptyState, offeredBy, runsOnHost, storeView, type AppEntry, type CatalogInfo } from '../lib/appstore';
import { t } from '../lib/i18n';
import { answerProblem } from '../lib/ops';
import { readKey, writeKey } from '../lib/storage';
import { toast } from '../lib/toasts';
import { useAppState } from '../state/store';
import { InstallWizard } from './InstallWizard';

type View = 'cards' | 'list';

const FIRST_SCREEN = 48;

type Loaded = { status: number; error: string; apps: AppEntry[] | null };

// The App Store: the merged catalog's apps, with the install wizard.
export function Store() {
  const s = useAppState();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [catalogs, setCatalogs] = useState<CatalogInfo[] | null>(null);
  const [arch, setArch] = useState('');
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState('');
  const [showAll, setShowAll] = useState(false);
  const [view, setView] = useState<View>(() => (readKey('quorl.store.view') === 'list' ? 'list' : 'cards'));
  const [detail, setDetail] = useState<AppEntry | null>(null);
  const [wizard, setWizard] = useState<{ app: AppEntry; catalog?: string } | null>(null);
  const [refreshing, setRefreshing] = useState(false);

  async function loadCatalog() {
    const a = await getJSON<{ apps?: AppEntry[] }>('/catalog/catalog.json');
    if (a.ok && a.data) setLoaded({ status: 200, error: '', apps: (a.data.apps ?? []).filter((x) => x && x.id) });
    else setLoaded({ status: a.status || 0, error: answerProblem(a), apps: null });
  }
  async function loadCatalogs() {
    const a = await getJSON<CatalogInfo[]>('/api/catalogs');
    if (a.ok && Array.isArray(a.data)) setCatalogs(a.data);
  }
  useEffect(() => {
    void getJSON<{ arch?: string }>('/api/about').then((a) => a.ok && setArch(a.data?.arch ?? ''));
    void loadCatalogs();
    void loadCatalog();
  }, []);

  async function refresh() {
    setRefreshing(true);
    const a = await postJSON('/api/catalog/refresh');
    setRefreshing(false);
    if (a.ok) toast(t('store.refreshed'), 'success');
    else toast(t('store.refreshFailed', answerProblem(a)), 'error');
    await Promise.all([loadCatalogs(), loadCatalog()]);
  }

  const apps = loaded?.apps ?? null;
  const chips = useMemo(() => categories(apps ?? []), [apps]);
  const v = useMemo(() => storeView(apps ?? [], { query, category, arch, showAll }), [apps, query, category, arch, showAll]);
  // The page's state changes with every stack event; the installed apps
  // seldom do, and the list is made again only when they or the view change.
  const installedKey = useMemo(() => {
    const ids = new Set<string>();
    for (const st of s.stacks ?? []) if (st.state?.origin?.app_id) ids.add(st.state.origin.app_id);
    return [...ids].sort().join('\n');
  }, [s.stacks]);
  const installed = useMemo(() => new Set(installedKey ? installedKey.split('\n') : []), [installedKey]);

  // A long catalog shows its first screenful at once and the rest a frame
  // later, so the store appears without waiting for every card.
  const [limit, setLimit] = useState(FIRST_SCREEN);
  useEffect(() => {
    if (limit !== FIRST_SCREEN || v.shown.length <= limit) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => (timer = setTimeout(() => setLimit(Infinity), 0)));
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [v.shown.length, limit]);

  const chooseView = (next: View) => {
    setView(next);
    writeKey('quorl.store.view', next);
  };

  const empty = loaded ? emptyState(loaded.status, apps, catalogs) : null;
  const openWizard = (app: AppEntry, catalog?: string) => {
    setDetail(null);
    setWizard({ app, catalog });
  };

  const list = useMemo(
    () => (
      <div class={view === 'cards' ? 'cards store-cards' : 'list store-list'}>
        {(v.shown.length > limit ? v.shown.slice(0, limit) : v.shown).map((app) => (
          <AppCard
            key={app.id}
            app={app}
            installed={installed.has(app.id)}
            runsHere={runsOnHost(app, arch)}
            onOpen={() => setDetail(app)}
            onInstall={() => openWizard(app)}
          />
        ))}
      </div>
    ),
    [v, limit, view, installed, arch],
  );

  return (
    <section class="screen store">
      <div class="screen-head">
        <h1>{t('nav.store')}</h1>
        <div class="row">
          {apps && apps.length > 0 && <span class="muted store-count">{t('store.count', v.shown.length, v.total)}</span>}
          <div class="segmented" role="group" aria-label={t('store.view')}>
            <button aria-pressed={view === 'cards'} onClick={() => chooseView('cards')}>
              {t('store.cards')}
            </button>
            <button aria-pressed={view === 'list'} onClick={() => chooseView('list')}>
              {t('store.list')}
            </button>
          </div>
          <button onClick={() => void refresh()} disabled={refreshing} title={t('store.refreshTitle')}>
            {refreshing ? <span class="spinner small" /> : '↻'} {t('store.refresh')}
          </button>
        </div>
      </div>
      <div class="store-tools">
        <input
          id="store-search"
          type="search"
          placeholder={t('store.search')}
          aria-label={t('store.search')}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        {chips.length > 0 && (
          <div class="chips" role="group" aria-label={t('store.categories')}>
            <button class={'filter-chip' + (category === '' ? ' on' : '')} aria-pressed={category === ''} onClick={() => setCategory('')}>
              {t('store.all')}
            </button>
            {chips.map((c) => (
              <button key={c} class={'filter-chip' + (category === c ? ' on' : '')} aria-pressed={category === c} onClick={() => setCategory(category === c ? '' : c)}>
                {c}
              </button>
            ))}
          </div>
        )}
      </div>
      {v.hidden > 0 && !showAll && (
        <p class="banner store-hidden">
          <span>{t('store.hidden', v.hidden, v.hidden === 1 ? '' : 's', arch)}</span>
          <button class="link" onClick={() => setShowAll(true)}>
            {t('store.showAnyway')}
          </button>
        </p>
      )}
      {showAll && (
        <p class="banner store-hidden">
          <span>{t('store.showingAll', arch)}</span>
          <button class="link" onClick={() => setShowAll(false)}>
            {t('store.hide')}
          </button>
        </p>
      )}
      {!loaded && (
        <div class="center">
          <div class="spinner" role="status" aria-label={t('root.loading')} />
        </div>
      )}
      {empty && <EmptyCatalog state={empty} error={loaded?.error ?? ''} onFetch={() => void refresh()} fetching={refreshing} />}
      {!empty && apps && v.shown.length === 0 && (
        <div class="empty-state pad">
          <h2>{t('store.noResults')}</h2>
        </div>
      )}
      {!empty && v.shown.length > 0 && list}
      {detail && <AppDetail app={detail} installed={installed.has(detail.id)} runsHere={runsOnHost(detail, arch)} onClose={() => setDetail(null)} onInstall={(c) => openWizard(detail, c)} />}
      {wizard && <InstallWizard app={wizard.app} catalog={wizard.catalog} installed={installed.has(wizard.app.id)} onClose={() => setWizard(null)} />}
    </section>
  );
}

function EmptyCatalog({ state, error, onFetch, fetching }: { state: NonNullable<ReturnType<typeof emptyState>>; error: string; onFetch: () => void; fetching: boolean }) {
  const go = (
    <a class="button" href="#/settings/catalogs">
      {t('store.openCatalogs')}
    </a>
  );
  switch (state) {
    case 'none':
      return (
        <div class="empty-state pad">
          <h2>{t('store.noCatalogs')}</h2>
          <p class="muted">{t('store.noCatalogsText')}</p>
          {go}
        </div>
      );
    case 'off':
      return (
        <div class="empty-state pad">
          <h2>{t('store.allOff')}</h2>
          {go}
        </div>
      );
    case 'notFetched':
      return (
        <div class="empty-state pad">
          <h2>{t('store.notFetched')}</h2>
          <button class="primary" onClick={onFetch} disabled={fetching}>
            {t('store.fetch')}
          </button>
        </div>
      );
    default:
      return (
        <div class="empty-state pad">
          <h2>{t('store.unavailable')}</h2>
          <p class="error-text">{error}</p>
          <button onClick={onFetch} disabled={fetching}>
            {t('store.fetch')}
          </button>
        </div>
      );
  }
}

// The app's icon; its first letter when it has none or the icon does not load.
function AppIcon({ app }: { app: AppEntry }) {
  const [failed, setFailed] = useState(false);
  if (app.icon && !failed) {
    return <img class="stack-icon app-icon" src={app.icon} alt="" width={40} height={40} loading="lazy" decoding="async" onError={() => setFailed(true)} />;
  }
  return (
    <span class="stack-icon app-icon letter" aria-hidden="true">
      {(app.name || app.id).slice(0, 1).toUpperCase()}
    </span>
  );
}

function AppCard({ app, installed, runsHere, onOpen, onInstall }: { app: AppEntry; installed: boolean; runsHere: boolean; onOpen: () => void; onInstall: () => void }) {
  const several = offeredBy(app);
  return (
    <article
      class="card app-card"
      data-app={app.id}
      tabIndex={0}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          onOpen();
        }
      }}
    >
      <AppIcon app={app} />
      <div class="app-card-main">
        <h2 class="clip" title={app.name || app.id}>
          {app.name || app.id}
        </h2>
        <div class="meta">
          {app.category && <span class="muted">{app.category}</span>}
          {installed && <span class="chip chip-running installed-mark">{t('store.installed')}</span>}
          {!runsHere && <span class="chip chip-failed">{t('store.notBuilt')}</span>}
        </div>
        {app.description && <p class="app-desc">{app.description}</p>}
        {several.length > 0 && <p class="hint">{t('store.several', several.join(', '))}</p>}
      </div>
      <div class="actions">
        <button
          class="primary"
          disabled={!runsHere}
          onClick={(e) => {
            e.stopPropagation();
            onInstall();
          }}
        >
          {t('store.install')}
        </button>
      </div>
    </article>
  );
}

function AppDetail({ app, installed, runsHere, onClose, onInstall }: { app: AppEntry; installed: boolean; runsHere: boolean; onClose: () => void; onInstall: (catalog?: string) => void }) {
  const sources = app.sources ?? [];
  const [source, setSource] = useState(app.catalog ?? sources[0]?.catalog ?? '');
  const builds = (app.variants ?? []).filter((x) => x.id || x.image);
  return (
    <Dialog title={app.name || app.id} onClose={onClose}>
      <div class="app-detail">
        <div class="row">
          <AppIcon app={app} />
          <div>
            {app.category && <div class="muted">{app.category}</div>}
            {installed && <span class="chip chip-running installed-mark">{t('store.installed')}</span>}
          </div>
        </div>
        {app.description && <p>{app.description}</p>}
        {app.image && (
          <p class="small">
            {t('store.image')} <code>{app.image}</code>
          </p>
        )}
        {builds.length > 0 && (
          <div>
            <h3>{t('store.builds')}</h3>
            <ul class="kv">
              {builds.map((b) => (
                <li key={b.id || b.image}>
                  <code>{b.id || b.image}</code> {(b.architectures ?? b.arch ?? []).join(', ')}
                </li>
              ))}
            </ul>
          </div>
        )}
        {(app.architectures ?? []).length > 0 && <p class="small muted">{t('store.arches', (app.architectures ?? []).join(', '))}</p>}
        <div class="row">
          {app.web_url && (
            <a href={app.web_url} target="_blank" rel="noreferrer">
              {t('store.website')}
            </a>
          )}
          {app.upstream_url && (
            <a href={app.upstream_url} target="_blank" rel="noreferrer">
              {t('store.source')}
            </a>
          )}
        </div>
        {sources.length > 1 && (
          <label>
            {t('store.catalog')}
            <select value={source} onChange={(e) => setSource((e.target as HTMLSelectElement).value)}>
              {sources.map((x) => (
                <option key={x.catalog} value={x.catalog}>
                  {x.catalog_name || x.catalog}
                </option>
              ))}
            </select>
          </label>
        )}
        {!runsHere && <p class="warning-text">{t('store.cannotInstall')}</p>}
      </div>
      <div class="dialog-buttons">
        <button onClick={onClose}>{t('folders.cancel')}</button>
        <button class="primary" disabled={!runsHere} onClick={() => onInstall(sources.length > 1 ? source : undefined)}>
          {t('store.installEllipsis')}
        </button>
      </div>
    </Dialog>
  );
}
