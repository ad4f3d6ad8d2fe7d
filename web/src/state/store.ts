// The page's state: one object, replaced on every change, with subscribers
// that re-render. Only the browser's main thread touches it.
import { useEffect, useState } from 'preact/hooks';
import type { Condition } from '../lib/conditions';
import type { NamesState, Trust } from '../lib/names';
import type { Route } from '../lib/router';
import type { StackEntry, UpdateState } from '../lib/stacks';
import { readDrawerTab, readKey, readSize, type DrawerTab } from '../lib/storage';
import type { Theme } from '../lib/theme';

export type AuthInfo = {
  off: boolean;
  account: boolean;
  signedIn: boolean;
  user?: string;
  setupCodePath?: string;
  stacksDir?: string; // only when the daemon runs with another than the default one
};
export type OpState = 'idle' | 'running' | 'watching' | 'error';
// action: the last operation this page ran on the stack ("up", "down", ...).
export type Op = { output: string; state: OpState; message: string; following: boolean; streaming: boolean; action?: string };

export type StackDetail = Omit<StackEntry, 'services'> & {
  dir?: string;
  director?: string;
  makejail?: string;
  composeHash?: string;
  engine?: string;
  services?: ServiceView[];
  notLoaded?: boolean;
};

export type Port = { hostPort: number; containerPort: number; protocol?: string };

export type ServiceView = {
  name: string;
  image?: string;
  ports?: Port[] | null;
  networks?: { network: string; ip?: string; ip6?: string; mac?: string }[] | null;
  hostNetwork?: boolean;
  noNetwork?: boolean;
};

export type AppState = {
  auth: AuthInfo | 'unreachable' | null;
  appShown: boolean;
  route: Route;
  about: { version?: string; os?: string; hostname?: string; docs?: string };
  icons: Record<string, string>;
  stacks: StackEntry[] | null;
  stacksError: number | null;
  selected: StackDetail | null;
  fleet: { stacks: Record<string, UpdateState>; refreshing: boolean };
  ops: Record<string, Op>;
  theme: Theme;
  shortcutsOpen: boolean;
  wizardOpen: boolean;
  drawerOpen: boolean;
  drawerTab: DrawerTab;
  drawerH: number;
  sidebarW: number;
  logs: { text: string; live: boolean };
  adoptNames: string[] | null;
  search: string;
  sidebarOpen: boolean; // the sidebar as a drawer on narrow screens
  conditions: Condition[] | null; // null until the daemon answered a list
  names: NamesState | null;
  trust: Trust | null; // whether this device resolves and trusts the name provider
};

type Listener = () => void;

export class Store<T> {
  private listeners = new Set<Listener>();
  constructor(private state: T) {}
  get(): T {
    return this.state;
  }
  set(patch: Partial<T>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }
  update(fn: (s: T) => Partial<T>): void {
    this.set(fn(this.state));
  }
  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
}

export const idleOp: Op = { output: '', state: 'idle', message: '', following: false, streaming: false };

export const store = new Store<AppState>({
  auth: null,
  appShown: false,
  route: { screen: 'stacks' },
  about: {},
  icons: {},
  stacks: null,
  stacksError: null,
  selected: null,
  fleet: { stacks: {}, refreshing: false },
  ops: {},
  theme: globalThis.document?.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark',
  shortcutsOpen: false,
  wizardOpen: false,
  drawerOpen: readKey('quorl.drawerOpen') !== '0',
  drawerTab: readDrawerTab(),
  drawerH: readSize('quorl.drawerH', 256, 120, 640),
  sidebarW: readSize('quorl.sidebarW', 288, 200, 640),
  logs: { text: '', live: false },
  adoptNames: null,
  search: '',
  sidebarOpen: false,
  conditions: null,
  names: null,
  trust: null,
});

// useStore re-renders the component on every change of the store.
export function useStore<T>(s: Store<T>): T {
  const [, force] = useState(0);
  useEffect(() => s.subscribe(() => force((n) => n + 1)), [s]);
  return s.get();
}

export function useAppState(): AppState {
  return useStore(store);
}

export function opOf(name: string): Op {
  return store.get().ops[name] ?? idleOp;
}

export function setOp(name: string, patch: Partial<Op>): void {
  store.update((s) => ({ ops: { ...s.ops, [name]: { ...(s.ops[name] ?? idleOp), ...patch } } }));
}
