// Routes: the URL fragment names the screen, the selected stack and its tab.

export type Screen = 'stacks' | 'store' | 'volumes' | 'networks' | 'adopt' | 'system' | 'settings';
export type StackTab = 'services' | 'compose' | 'env' | 'makejail';
export const SETTINGS_TABS = ['storage', 'extensions', 'catalogs', 'names', 'advanced', 'account'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export type Route = {
  screen: Screen;
  stack?: string; // decoded stack name, screen "stacks" only
  tab?: StackTab; // requested tab; makejail is checked against the stack later
  settingsTab?: SettingsTab;
  setup?: boolean; // "#/setup": the first-run wizard over the current screen
};

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function parseFragment(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/');
  switch (parts[0]) {
    case 'stacks': {
      if (parts.length < 2 || parts[1] === '') return { screen: 'stacks' };
      const tab = parts[2];
      const route: Route = { screen: 'stacks', stack: decode(parts[1]) };
      if (tab === 'compose' || tab === 'env' || tab === 'makejail') route.tab = tab;
      return route;
    }
    case 'store':
    case 'volumes':
    case 'networks':
    case 'adopt':
    case 'system':
      return { screen: parts[0] };
    case 'settings': {
      const tab = parts[1] === 'plugins' ? 'extensions' : parts[1];
      const settingsTab = (SETTINGS_TABS as readonly string[]).includes(tab) ? (tab as SettingsTab) : 'storage';
      return { screen: 'settings', settingsTab };
    }
    case 'setup':
      return { screen: 'stacks', setup: true };
    default:
      return { screen: 'stacks' };
  }
}

// The tab a route opens for a stack: makejail only when the stack has a
// director file, the services tab otherwise.
export function effectiveTab(tab: StackTab | undefined, hasDirector: boolean): StackTab {
  if (tab === 'makejail' && !hasDirector) return 'services';
  return tab ?? 'services';
}

export function fragmentFor(route: Route, isNew = false): string {
  switch (route.screen) {
    case 'stacks': {
      if (!route.stack) return '#/stacks';
      let f = '#/stacks/' + encodeURIComponent(route.stack);
      if (!isNew && route.tab && route.tab !== 'services') f += '/' + route.tab;
      return f;
    }
    case 'settings':
      return '#/settings/' + (route.settingsTab ?? 'storage');
    default:
      return '#/' + route.screen;
  }
}

// How the fragment is written after a change: a change of tab on the same
// stack, or anything on a new unsaved stack, replaces the history entry.
export function historyMode(prev: Route, next: Route, isNew: boolean): 'push' | 'replace' {
  if (isNew) return 'replace';
  if (prev.screen === 'stacks' && next.screen === 'stacks' && prev.stack && prev.stack === next.stack) {
    return 'replace';
  }
  return 'push';
}
