import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { getJSON, postJSON, request, type Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { when } from '../../lib/time';
import { toast } from '../../lib/toasts';
import { failure, Unavailable, loaded } from './common';

export type Catalog = {
  id: string;
  name: string;
  url: string;
  apps?: number;
  enabled?: boolean;
  icon?: string;
  fetchedAt?: string;
  fetchError?: string;
  builtin?: boolean;
};
export type SetupState = { done?: boolean; defaultCatalog?: string; defaultCatalogName?: string };

const catalogPath = (id: string, suffix = '') => '/api/catalogs/' + encodeURIComponent(id) + suffix;
const sameURL = (a: string, b: string) => a.replace(/\/+$/, '') === b.replace(/\/+$/, '');

// Catalogs: the configured catalog sources in their order.
export function CatalogsTab() {
  const [list, setList] = useState<Catalog[] | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  const [setup, setSetup] = useState<SetupState>({});
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const [busy, setBusy] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [removing, setRemoving] = useState<Catalog | null>(null);

  async function load() {
    const a = await getJSON<Catalog[]>('/api/catalogs');
    if (a.ok && Array.isArray(a.data)) {
      setList(a.data);
      setFailed(null);
    } else if (!list) setFailed(a);
  }
  useEffect(() => {
    void load();
    void getJSON<SetupState>('/api/setup/state').then((a) => a.ok && a.data && setSetup(a.data));
  }, []);
  const ready = list !== null;

  async function run(key: string, send: () => Promise<Answer<unknown>>, ok: (a: Answer<unknown>) => string) {
    setBusy(key);
    const a = await send();
    setBusy('');
    if (a.ok) toast(ok(a), 'success');
    else toast(failure(a, t('settings.actionFailed')), 'error');
    await load();
    return a.ok;
  }

  async function add(n: string, u: string) {
    const ok = await run('add', () => postJSON('/api/catalogs', { name: n.trim(), url: u.trim() }), (a) => {
      const info = a.data as { apps?: number; fetchError?: string } | undefined;
      // Added, but its first fetch failed: the list keeps it, the user learns why it is empty.
      if (info?.fetchError) toast(t('settings.catalogs.fetchFailed', info.fetchError), 'error');
      return t('settings.catalogs.added', info?.apps ?? 0);
    });
    if (ok) {
      setName('');
      setUrl('');
    }
  }

  async function move(i: number, by: number) {
    if (!list) return;
    const order = list.filter((c) => !c.builtin).map((c) => c.id);
    const j = i + by;
    if (j < 0 || j >= order.length) return;
    [order[i], order[j]] = [order[j], order[i]];
    await run('reorder', () => postJSON('/api/catalogs/reorder', { order }), () => t('settings.catalogs.reordered'));
  }

  const own = (list ?? []).filter((c) => !c.builtin);
  const hasDefault = !setup.defaultCatalog || own.some((c) => sameURL(c.url, setup.defaultCatalog!));
  return (
    <div class="settings-catalogs" data-screen="settings-catalogs" data-loaded={loaded(ready)}>
      <section class="card pad settings-section">
        <h2>{t('settings.catalogs.title')}</h2>
        {failed && <Unavailable title={t('settings.catalogs.unavailable')} answer={failed} />}
        {list && own.length === 0 && <p class="muted">{t('settings.catalogs.none')}</p>}
        <ul class="catalog-list">
          {own.map((c, i) => (
            <li key={c.id} class="catalog-row" data-catalog={c.id}>
              <div class="grow">
                <div class="row">
                  <strong>{c.name}</strong>
                  <span class="count">{t('settings.catalogs.apps', c.apps ?? 0)}</span>
                  {c.enabled === false && <span class="chip chip-stopped">{t('settings.catalogs.off')}</span>}
                </div>
                <div class="hint mono clip">{c.url}</div>
                {c.fetchedAt && <div class="hint">{t('settings.catalogs.fetched', when(c.fetchedAt))}</div>}
                {c.fetchError && <div class="error-text small">{c.fetchError}</div>}
              </div>
              <div class="actions">
                <button class="icon" aria-label={t('settings.catalogs.up', c.name)} disabled={i === 0 || busy !== ''} onClick={() => void move(i, -1)}>
                  ↑
                </button>
                <button class="icon" aria-label={t('settings.catalogs.down', c.name)} disabled={i === own.length - 1 || busy !== ''} onClick={() => void move(i, 1)}>
                  ↓
                </button>
                <label class="check">
                  <input
                    type="checkbox"
                    checked={c.enabled !== false}
                    aria-label={t('settings.catalogs.use', c.name)}
                    onChange={(e) => {
                      const enabled = (e.target as HTMLInputElement).checked;
                      void run('toggle', () => postJSON(catalogPath(c.id, '/toggle'), { enabled }), () => (enabled ? t('settings.catalogs.turnedOn', c.name) : t('settings.catalogs.turnedOff', c.name)));
                    }}
                  />
                  {t('settings.catalogs.on')}
                </label>
                <button disabled={busy !== ''} onClick={() => void run('refresh:' + c.id, () => postJSON(catalogPath(c.id, '/refresh')), (a) => t('settings.catalogs.refreshed', c.name, (a.data as { apps?: number } | undefined)?.apps ?? 0))}>
                  {busy === 'refresh:' + c.id ? t('settings.catalogs.refreshing') : t('settings.catalogs.refresh')}
                </button>
                <button onClick={() => setRenaming({ id: c.id, name: c.name })}>{t('settings.catalogs.rename')}</button>
                <button class="danger" onClick={() => setRemoving(c)}>
                  {t('settings.catalogs.remove')}
                </button>
              </div>
            </li>
          ))}
        </ul>
        {list && !hasDefault && (
          <p class="row">
            <span class="hint">{t('settings.catalogs.defaultMissing')}</span>
            <button disabled={busy !== ''} onClick={() => void add(setup.defaultCatalogName || 'default', setup.defaultCatalog!)}>
              {t('settings.catalogs.addDefault')}
            </button>
          </p>
        )}
      </section>
      <section class="card pad settings-section">
        <h2>{t('settings.catalogs.addTitle')}</h2>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void add(name, url);
          }}
        >
          <input aria-label={t('settings.catalogs.name')} placeholder={t('settings.catalogs.name')} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} required />
          <input class="mono grow" aria-label={t('settings.catalogs.url')} placeholder="https://" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} required />
          <button type="submit" class="primary" disabled={busy !== ''}>
            {t('settings.catalogs.add')}
          </button>
        </form>
      </section>
      {renaming && (
        <Dialog title={t('settings.catalogs.renameTitle')} onClose={() => setRenaming(null)}>
          <form
            onSubmit={async (e) => {
              e.preventDefault();
              const r = renaming;
              setRenaming(null);
              await run('rename', () => postJSON(catalogPath(r.id), { name: r.name.trim() }), () => t('settings.catalogs.renamed', r.name.trim()));
            }}
          >
            <input aria-label={t('settings.catalogs.name')} value={renaming.name} onInput={(e) => setRenaming({ ...renaming, name: (e.target as HTMLInputElement).value })} />
            <div class="dialog-buttons">
              <button type="button" onClick={() => setRenaming(null)}>
                {t('dialog.cancel')}
              </button>
              <button type="submit" class="primary">
                {t('settings.catalogs.rename')}
              </button>
            </div>
          </form>
        </Dialog>
      )}
      {removing && (
        <Dialog title={t('settings.catalogs.removeTitle')} onClose={() => setRemoving(null)}>
          <p>{t('settings.catalogs.removeConfirm', removing.name)}</p>
          <div class="dialog-buttons">
            <button onClick={() => setRemoving(null)}>{t('dialog.cancel')}</button>
            <button
              class="danger"
              onClick={async () => {
                const c = removing;
                setRemoving(null);
                await run('remove', () => request('DELETE', catalogPath(c.id)), () => t('settings.catalogs.removed', c.name));
              }}
            >
              {t('settings.catalogs.remove')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
