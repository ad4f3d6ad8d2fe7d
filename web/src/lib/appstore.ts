// The App Store's list: the merged catalog's entries, searched, filtered by
// category and by the host's architecture, and the state shown when there
// is nothing to list.

export type CatalogSource = { catalog?: string; catalog_name?: string; manifest_url?: string };
export type AppEntry = {
  id: string;
  name?: string;
  category?: string;
  description?: string;
  icon?: string;
  image?: string;
  version?: string;
  architectures?: string[] | null;
  catalog?: string;
  catalog_name?: string;
  manifest_url?: string;
  sources?: CatalogSource[] | null;
  parts?: { id?: string; name?: string }[] | null;
  variants?: { id?: string; image?: string; default?: boolean; arch?: string[] | null; architectures?: string[] | null }[] | null;
  default_variant?: string;
  class?: string;
  web_url?: string;
  upstream_url?: string;
};

// normalise lower-cases a text and turns runs of "-", "_" and white space
// into one blank, so that "media_server" finds "Media Server".
export function normalise(s: string): string {
  return s.toLowerCase().replace(/[-_\s]+/g, ' ').trim();
}

export function matches(app: AppEntry, query: string): boolean {
  const q = normalise(query);
  if (!q) return true;
  const fields = [app.name ?? '', app.id, app.category ?? ''];
  for (const p of app.parts ?? []) fields.push(p.name ?? '', p.id ?? '');
  return fields.some((f) => normalise(f).includes(q));
}

export function categories(apps: AppEntry[]): string[] {
  const set = new Set<string>();
  for (const a of apps) if (a.category) set.add(a.category);
  return [...set].sort((a, b) => a.localeCompare(b));
}

// runsOnHost: an app without architectures runs anywhere; otherwise the
// host's must be among them. An unknown host architecture hides nothing.
export function runsOnHost(app: AppEntry, arch: string): boolean {
  const list = app.architectures ?? [];
  return !arch || list.length === 0 || list.includes(arch);
}

export type StoreView = {
  shown: AppEntry[]; // what the list shows, in catalog order
  total: number; // every app of the catalog
  hidden: number; // apps the architecture filter hides (after search and category)
};

export function storeView(apps: AppEntry[], opts: { query: string; category: string; arch: string; showAll: boolean }): StoreView {
  const shown: AppEntry[] = [];
  let hidden = 0;
  for (const a of apps) {
    if (opts.category && a.category !== opts.category) continue;
    if (!matches(a, opts.query)) continue;
    if (!runsOnHost(a, opts.arch)) {
      hidden++;
      if (!opts.showAll) continue;
    }
    shown.push(a);
  }
  return { shown, total: apps.length, hidden };
}

export type CatalogInfo = { id: string; enabled?: boolean; builtin?: boolean; apps?: number; fetchedAt?: string };

// What the store shows instead of a list: the catalog's state when it gives
// no apps.
export type EmptyState = 'none' | 'off' | 'notFetched' | 'unavailable' | null;

export function emptyState(catalogStatus: number, apps: AppEntry[] | null, catalogs: CatalogInfo[] | null): EmptyState {
  if (catalogStatus === 200 && apps && apps.length > 0) return null;
  // The built-in seed is no catalog the user configured.
  const configured = (catalogs ?? []).filter((c) => !c.builtin);
  if (catalogs && configured.length === 0) return 'none';
  if (configured.length > 0 && configured.every((c) => c.enabled === false)) return 'off';
  if (catalogStatus === 404 || catalogStatus === 200) return 'notFetched';
  return 'unavailable';
}

// The catalogs an app is offered by, when more than one.
export function offeredBy(app: AppEntry): string[] {
  const names = (app.sources ?? []).map((s) => s.catalog_name || s.catalog || '').filter(Boolean);
  return names.length > 1 ? names : [];
}
