import { useEffect } from 'preact/hooks';
import { ShortcutsDialog } from './components/ShortcutsDialog';
import { Sidebar } from './components/Sidebar';
import { EventClient } from './lib/events';
import { t } from './lib/i18n';
import { fragmentFor, parseFragment, type Route } from './lib/router';
import { Shortcuts } from './lib/shortcuts';
import { chooseTheme, currentTheme, followSystem } from './lib/theme';
import { toast } from './lib/toasts';
import { loadAbout, loadAuth, loadConditions, loadFleet, loadIcons, loadSelected, loadSetupState, loadStacks, namesPoller, onEvent, reloadAll } from './state/actions';
import { isFresh } from './state/editing';
import { store, useAppState } from './state/store';
import { Dashboard } from './screens/Dashboard';
import { lazyScreen } from './components/Lazy';
import { StackPage } from './screens/StackPage';

const Volumes = lazyScreen(() => import('./screens/Volumes').then((m) => m.Volumes));
const Networks = lazyScreen(() => import('./screens/Networks').then((m) => m.Networks));
const System = lazyScreen(() => import('./screens/System').then((m) => m.System));

const Settings = lazyScreen(() => import('./screens/Settings').then((m) => m.Settings));
const Setup = lazyScreen(() => import('./screens/Setup').then((m) => m.Setup));

const events = new EventClient({
  open: (url) => new EventSource(url) as unknown as ReturnType<ConstructorParameters<typeof EventClient>[0]['open']>,
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  visible: () => document.visibilityState !== 'hidden',
  onEvent,
  recheckAuth: () => void loadAuth(),
  reloadAll,
  reloadConditions: () => void loadConditions(),
});

function applyRoute(): void {
  const route = parseFragment(location.hash);
  const s = store.get();
  if (route.setup) {
    store.set({ wizardOpen: true });
    return;
  }
  if (route.stack && s.stacks && !s.stacks.some((x) => x.name === route.stack) && !isFresh(route.stack)) {
    toast(t('toast.noStack', route.stack), 'error');
    location.replace('#/stacks');
    return;
  }
  // Keep the fragment in the form this page writes ("#/nowhere" reads as "#/stacks").
  const want = fragmentFor(route);
  if (location.hash !== want && !(location.hash === '' && want === '#/stacks')) history.replaceState(null, '', want);
  const patch: Partial<typeof s> = { route, sidebarOpen: false };
  if (!route.stack || s.selected?.name !== route.stack) patch.selected = null;
  store.set(patch);
}

const shortcuts = new Shortcuts();

function onKey(e: KeyboardEvent): void {
  const a = shortcuts.handle(e);
  if (!a) return;
  const s = store.get();
  switch (a.kind) {
    case 'help':
      store.set({ shortcutsOpen: !s.shortcutsOpen });
      break;
    case 'search': {
      e.preventDefault();
      const id = s.route.screen === 'store' ? 'store-search' : 'stack-search';
      document.getElementById(id)?.focus();
      break;
    }
    case 'go':
      location.hash = a.fragment;
      break;
    case 'refresh': {
      const sel = s.selected?.name;
      void Promise.all([loadStacks(), loadFleet(), loadConditions(), sel ? loadSelected(sel) : null]).then(() => toast(t('toast.refreshed'), 'success'));
      break;
    }
    case 'escape':
      if (s.shortcutsOpen) store.set({ shortcutsOpen: false });
      break;
  }
}

// What the page loads when it mounts: only what its screens show, and whether
// the first-run wizard opens. Networks, volumes and engines wait for the
// screens that show them.
async function start(): Promise<void> {
  await loadAbout();
  await loadIcons();
  await loadSetupState();
  await loadStacks();
  namesPoller.start();
  await loadConditions();
  store.set({ theme: currentTheme() });
  await loadFleet();
  if (document.visibilityState !== 'hidden') events.open();
  applyRoute();
}

const Store = lazyScreen(() => import('./screens/Store').then((m) => m.Store));
const Adopt = lazyScreen(() => import('./screens/Adopt').then((m) => m.Adopt));

function Screen({ route }: { route: Route }) {
  switch (route.screen) {
    case 'stacks':
      return route.stack ? <StackPage name={route.stack} tab={route.tab} /> : <Dashboard />;
    case 'store':
      return <Store />;
    case 'volumes':
      return <Volumes />;
    case 'networks':
      return <Networks />;
    case 'adopt':
      return <Adopt />;
    case 'system':
      return <System />;
    case 'settings':
      return <Settings tab={route.settingsTab ?? 'storage'} />;
  }
}

export function App() {
  const s = useAppState();
  useEffect(() => {
    void start();
    const onHash = () => applyRoute();
    const onVisible = () => events.visibilityChanged();
    const onSignedIn = () => {
      reloadAll();
      events.open();
    };
    window.addEventListener('hashchange', onHash);
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('quorl:signed-in', onSignedIn);
    window.addEventListener('keydown', onKey);
    const unfollow = followSystem((theme) => store.set({ theme }));
    return () => {
      window.removeEventListener('hashchange', onHash);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('quorl:signed-in', onSignedIn);
      window.removeEventListener('keydown', onKey);
      unfollow();
      events.close();
      namesPoller.stop();
    };
  }, []);

  const toggleTheme = () => {
    const next = s.theme === 'dark' ? 'light' : 'dark';
    chooseTheme(next);
    store.set({ theme: next });
  };

  return (
    <div class="app">
      <Sidebar />
      <main class="main">
        <header class="topbar">
          <button class="icon menu-toggle" aria-label={t('sidebar.stacks')} aria-expanded={s.sidebarOpen} onClick={() => store.set({ sidebarOpen: !s.sidebarOpen })}>
            ☰
          </button>
          <span class="spacer" />
          <button class="icon" id="theme-toggle" onClick={toggleTheme} title={s.theme === 'dark' ? t('theme.toLight') : t('theme.toDark')} aria-label={s.theme === 'dark' ? t('theme.toLight') : t('theme.toDark')}>
            {s.theme === 'dark' ? '☀' : '☾'}
          </button>
          <button class="icon" onClick={() => store.set({ shortcutsOpen: true })} title={t('shortcuts.title')} aria-label={t('shortcuts.title')}>
            ?
          </button>
        </header>
        <Screen route={s.route} />
      </main>
      {s.wizardOpen && (
        <div class="setup-host">
          <Setup />
        </div>
      )}
      <ShortcutsDialog />
    </div>
  );
}
