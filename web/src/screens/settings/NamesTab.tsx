import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { getJSON, request, type Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/toasts';
import { failure, Unavailable, loaded } from './common';

type HostRecord = { name: string; url?: string };
type Names = {
  provider?: string;
  ready: boolean;
  domain?: string;
  disconnected?: boolean;
  names?: Record<string, HostRecord>;
  error?: string;
  linked?: boolean;
  self?: { id?: string; name?: string };
};

// A name's address under /api/names/: each part of its key encoded.
const namePath = (key: string) => '/api/names/' + key.split('/').map(encodeURIComponent).join('/');

// Names: the pairing with a name provider, this host's name and the names
// the apps have.
export function NamesTab() {
  const [names, setNames] = useState<Names | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  const [link, setLink] = useState('');
  const [code, setCode] = useState('');
  const [self, setSelf] = useState('');
  const [renaming, setRenaming] = useState<{ key: string; label: string } | null>(null);

  async function load() {
    const a = await getJSON<Names>('/api/names');
    if (a.ok && a.data) {
      setNames(a.data);
      setSelf(a.data.self?.name ?? '');
      setFailed(null);
    } else setFailed(a);
  }
  useEffect(() => {
    void load();
  }, []);
  const ready = names !== null || failed !== null;

  async function send(method: string, url: string, body: unknown, ok: string) {
    const a = await request(method, url, body);
    if (a.ok) toast(ok, 'success');
    else toast(failure(a, t('settings.actionFailed')), 'error');
    await load();
    return a.ok;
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
        {names.error && <p class="error-text small">{names.error}</p>}
        {names.linked ? (
          <button class="danger" onClick={() => void send('DELETE', '/api/names/link', undefined, t('settings.names.unpaired'))}>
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
            <button type="submit" class="primary">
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
          <button type="submit">{t('settings.names.save')}</button>
        </form>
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
              <button class="danger" onClick={() => void send('DELETE', namePath(key), undefined, t('settings.names.removed', rec.name))}>
                {t('settings.names.remove')}
              </button>
            </li>
          ))}
        </ul>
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
