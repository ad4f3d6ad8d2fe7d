import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { getJSON, postJSON, request, type Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { nameLabel, OPEN_BY_KEY, readOpenBy, readSkipped, skipName, type NamesState, type OpenBy } from '../../lib/names';
import type { StackEntry } from '../../lib/stacks';
import { writeKey } from '../../lib/storage';
import { toast } from '../../lib/toasts';
import { loadStacks, namesPoller } from '../../state/actions';
import { store, useAppState } from '../../state/store';
import { failure, loaded, Unavailable } from './common';

// A name's address under /api/names/: each part of its key encoded.
const namePath = (key: string) => '/api/names/' + key.split('/').map(encodeURIComponent).join('/');

type NameResult = { stack: string; error?: string };

// The first port a stack publishes on the host, which its name leads to.
function publishedPort(s: StackEntry): number {
  for (const c of s.status?.containers ?? []) {
    for (const p of c.ports ?? []) if (p.hostPort > 0) return p.hostPort;
  }
  return 0;
}

// Names: the pairing with a name provider, this host's name, how app links
// open, and the names the apps have or could have.
export function NamesTab() {
  const s = useAppState();
  const [names, setNames] = useState<NamesState | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  const [link, setLink] = useState('');
  const [code, setCode] = useState('');
  const [self, setSelf] = useState('');
  const [openBy, setOpenBy] = useState<OpenBy>(readOpenBy());
  const [skipped, setSkipped] = useState<string[]>(readSkipped());
  const [busy, setBusy] = useState(false);
  const [renaming, setRenaming] = useState<{ key: string; label: string } | null>(null);

  async function load() {
    const a = await getJSON<NamesState>('/api/names');
    if (a.ok && a.data) {
      setNames(a.data);
      setSelf(a.data.self?.name ?? '');
      setFailed(null);
      store.set({ names: a.data });
    } else setFailed(a);
  }
  useEffect(() => {
    void load();
    void loadStacks();
  }, []);
  const ready = names !== null || failed !== null;

  // After a change the page's own names state starts its waits again.
  async function send(method: string, url: string, body: unknown, ok: string) {
    setBusy(true);
    const a = await request(method, url, body);
    setBusy(false);
    if (a.ok) toast(ok, 'success');
    else toast(failure(a, t('settings.actionFailed')), 'error');
    await load();
    namesPoller.start();
    return a.ok;
  }

  async function nameApps(list: StackEntry[]) {
    setBusy(true);
    const body = list.map((x) => ({ stack: x.name, label: nameLabel(x.displayName || x.name), address: location.hostname, port: publishedPort(x) }));
    const a = await postJSON<{ results?: NameResult[] }>('/api/names', { names: body });
    setBusy(false);
    if (!a.ok) toast(failure(a, t('settings.actionFailed')), 'error');
    for (const r of a.data?.results ?? []) {
      if (r.error) toast(t('settings.names.nameFailed', r.stack, r.error), 'error');
    }
    await load();
    namesPoller.start();
  }

  if (failed && !names) {
    return (
      <section class="card pad settings-section" data-screen="settings-names" data-loaded="1">
        <h2>{t('settings.names.title')}</h2>
        <Unavailable title={t('settings.names.unavailable')} answer={failed} />
      </section>
    );
  }
  if (!names) return null;
  const list = Object.entries(names.names ?? {});
  const unnamed = names.ready ? (s.stacks ?? []).filter((x) => !names.names?.[x.name] && !skipped.includes(x.name) && publishedPort(x) > 0) : [];
  return (
    <div class="settings-names" data-screen="settings-names" data-loaded={loaded(ready)}>
      <section class="card pad settings-section">
        <h2>{t('settings.names.title')}</h2>
        {names.provider ? (
          <p>
            {names.ready ? t('settings.names.ready', names.provider, names.domain ?? '') : t('settings.names.notReady', names.provider)}
            {names.disconnected && <span class="error-text"> {t('settings.names.disconnected')}</span>}
          </p>
        ) : (
          <p class="muted">{t('settings.names.none')}</p>
        )}
        {names.ready && s.trust && <p class="hint">{t(`settings.names.trust.${s.trust}`)}</p>}
        {names.error && <p class="error-text small">{names.error}</p>}
        {names.linked ? (
          <button class="danger" disabled={busy} onClick={() => void send('DELETE', '/api/names/link', undefined, t('settings.names.unpaired'))}>
            {t('settings.names.unpair')}
          </button>
        ) : (
          <form
            class="row"
            onSubmit={async (e) => {
              e.preventDefault();
              if (await send('POST', '/api/names/link', { link: link.trim(), code: code.trim() }, t('settings.names.paired'))) {
                setLink('');
                setCode('');
              }
            }}
          >
            <input class="mono grow" aria-label={t('settings.names.link')} placeholder={t('settings.names.link')} value={link} onInput={(e) => setLink((e.target as HTMLInputElement).value)} required />
            <input class="mono narrow" aria-label={t('settings.names.code')} placeholder={t('settings.names.code')} value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
            <button type="submit" class="primary" disabled={busy}>
              {t('settings.names.pair')}
            </button>
          </form>
        )}
      </section>
      <section class="card pad settings-section">
        <h2>{t('settings.names.self')}</h2>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void send('PUT', '/api/names/self', { name: self.trim() }, t('settings.names.selfSaved'));
          }}
        >
          <input aria-label={t('settings.names.self')} maxLength={40} value={self} onInput={(e) => setSelf((e.target as HTMLInputElement).value)} />
          <button type="submit" disabled={busy}>
            {t('settings.names.save')}
          </button>
        </form>
        <h3>{t('settings.names.openBy')}</h3>
        <div class="radio-list" role="radiogroup" aria-label={t('settings.names.openBy')}>
          {(['name', 'address'] as const).map((o) => (
            <label key={o} class="check">
              <input
                type="radio"
                name="open-by"
                checked={openBy === o}
                onChange={() => {
                  writeKey(OPEN_BY_KEY, o);
                  setOpenBy(o);
                }}
              />
              {t(`settings.names.openBy.${o}`)}
            </label>
          ))}
        </div>
      </section>
      <section class="card pad settings-section">
        <h2>{t('settings.names.apps')}</h2>
        {list.length === 0 && <p class="muted">{t('settings.names.noNames')}</p>}
        <ul class="name-list">
          {list.map(([key, rec]) => (
            <li key={key} class="row">
              <span class="grow">
                <strong>{key}</strong> <span class="mono">{rec.url ? <a href={rec.url}>{rec.name}</a> : rec.name}</span>
              </span>
              <button onClick={() => setRenaming({ key, label: rec.name })}>{t('settings.names.rename')}</button>
              <button class="danger" disabled={busy} onClick={() => void send('DELETE', namePath(key), undefined, t('settings.names.removed', rec.name))}>
                {t('settings.names.remove')}
              </button>
            </li>
          ))}
        </ul>
        {unnamed.length > 0 && (
          <>
            <h3>{t('settings.names.unnamed')}</h3>
            <ul class="name-list">
              {unnamed.map((x) => (
                <li key={x.name} class="row">
                  <span class="grow">
                    <strong>{x.displayName || x.name}</strong> <span class="mono muted">{nameLabel(x.displayName || x.name)}</span>
                  </span>
                  <button disabled={busy} onClick={() => void nameApps([x])}>
                    {t('settings.names.nameIt')}
                  </button>
                  <button class="link" onClick={() => setSkipped(skipName(x.name))}>
                    {t('settings.names.skip')}
                  </button>
                </li>
              ))}
            </ul>
            {unnamed.length > 1 && (
              <button class="primary" disabled={busy} onClick={() => void nameApps(unnamed)}>
                {t('settings.names.nameAll', unnamed.length)}
              </button>
            )}
          </>
        )}
      </section>
      {renaming && (
        <Dialog title={t('settings.names.renameTitle')} onClose={() => setRenaming(null)}>
          <form
            onSubmit={async (e) => {
              e.preventDefault();
              const r = renaming;
              setRenaming(null);
              await send('PUT', namePath(r.key), { label: r.label.trim() }, t('settings.names.renamed', r.label.trim()));
            }}
          >
            <input aria-label={t('settings.names.label')} value={renaming.label} onInput={(e) => setRenaming({ ...renaming, label: (e.target as HTMLInputElement).value })} />
            <div class="dialog-buttons">
              <button type="button" onClick={() => setRenaming(null)}>
                {t('dialog.cancel')}
              </button>
              <button type="submit" class="primary">
                {t('settings.names.rename')}
              </button>
            </div>
          </form>
        </Dialog>
      )}
    </div>
  );
}
