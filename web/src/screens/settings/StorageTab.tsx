import { useEffect, useState } from 'preact/hooks';
import { FolderBrowser } from '../../components/FolderBrowser';
import { getJSON, postJSON, request, type Answer } from '../../lib/api';
import type { FolderSet } from '../../lib/folders';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/toasts';
import { SetIcon } from '../../components/SetIcon';
import { failure, loaded, Unavailable } from './common';

type StorageAnswer = { base?: string; default?: string; locations?: string[] };
type SetsAnswer = { sets?: FolderSet[]; presets?: { name: string; match: string }[] };

// Storage: the app-data locations and the folder sets.
export function StorageTab() {
  const [storage, setStorage] = useState<StorageAnswer | null>(null);
  const [locations, setLocations] = useState<string[]>([]);
  const [sets, setSets] = useState<FolderSet[] | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  const [setsFailed, setSetsFailed] = useState<Answer<unknown> | null>(null);
  const [browse, setBrowse] = useState<{ start: string; pick: (p: string) => void } | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    void getJSON<StorageAnswer>('/api/settings/storage').then((a) => {
      if (!a.ok || !a.data) return setFailed(a);
      setStorage(a.data);
      setLocations(a.data.locations?.length ? a.data.locations : [a.data.base ?? '']);
    });
    void getJSON<SetsAnswer>('/api/folder-sets').then((a) => {
      if (!a.ok || !a.data) return setSetsFailed(a);
      setSets(a.data.sets ?? []);
    });
  }, []);
  const ready = storage !== null && sets !== null;

  async function saveLocations() {
    setSaving(true);
    const body = { locations: locations.map((l) => l.trim()).filter(Boolean) };
    const a = await postJSON<{ locations?: string[] }>('/api/settings/storage', body);
    setSaving(false);
    if (!a.ok) return toast(t('settings.saveFailed', failure(a)), 'error');
    setLocations(a.data?.locations ?? body.locations);
    toast(t('settings.locationsSaved'), 'success');
  }

  async function saveSets() {
    if (!sets) return;
    setSaving(true);
    const body = sets.map((s) => ({ ...s, name: s.name.trim(), folders: s.folders.map((f) => f.trim()).filter(Boolean) }));
    const a = await request<{ sets?: FolderSet[] }>('PUT', '/api/folder-sets', { sets: body });
    setSaving(false);
    if (!a.ok) return toast(t('settings.saveFailed', failure(a)), 'error');
    setSets(a.data?.sets ?? body);
    toast(t('settings.setsSaved'), 'success');
  }

  const editSet = (i: number, patch: Partial<FolderSet>) => setSets((sets ?? []).map((s, n) => (n === i ? { ...s, ...patch } : s)));

  return (
    <div class="settings-storage" data-screen="settings-storage" data-loaded={loaded(ready)}>
      <section class="card pad settings-section">
        <h2>{t('settings.locations')}</h2>
        <p class="hint">{t('settings.locationsHint', storage?.default ?? '')}</p>
        {failed && <Unavailable title={t('settings.storageUnavailable')} answer={failed} />}
        {storage && (
          <>
            <ul class="edit-list locations">
              {locations.map((l, i) => (
                <li key={i} class="row">
                  <input
                    class="mono grow"
                    aria-label={t('settings.location', i + 1)}
                    value={l}
                    placeholder="/data/apps"
                    onInput={(e) => setLocations(locations.map((x, n) => (n === i ? (e.target as HTMLInputElement).value : x)))}
                  />
                  <button type="button" onClick={() => setBrowse({ start: l, pick: (p) => setLocations(locations.map((x, n) => (n === i ? p : x))) })}>
                    {t('settings.browse')}
                  </button>
                  <button type="button" class="link" aria-label={t('settings.removeLocation', l)} onClick={() => setLocations(locations.filter((_, n) => n !== i))}>
                    ✕
                  </button>
                </li>
              ))}
            </ul>
            <div class="row">
              <button type="button" onClick={() => setLocations([...locations, ''])}>
                {t('settings.addLocation')}
              </button>
              <button type="button" class="primary" disabled={saving} onClick={() => void saveLocations()}>
                {t('settings.saveLocations')}
              </button>
            </div>
          </>
        )}
      </section>

      <section class="card pad settings-section">
        <h2>{t('settings.folderSets')}</h2>
        <p class="hint">{t('settings.folderSetsHint')}</p>
        {setsFailed && <Unavailable title={t('settings.setsUnavailable')} answer={setsFailed} />}
        {sets && (
          <>
            {sets.length === 0 && <p class="muted">{t('settings.noSets')}</p>}
            <ul class="folder-sets">
              {sets.map((s, i) => (
                <li key={i} class="folder-set">
                  <div class="row">
                    <SetIcon name={s.name} />
                    <input
                      class="grow"
                      aria-label={t('settings.setName')}
                      value={s.name}
                      placeholder={t('settings.setNamePlaceholder')}
                      onInput={(e) => editSet(i, { name: (e.target as HTMLInputElement).value })}
                    />
                    <button type="button" class="link danger-text" onClick={() => setSets(sets.filter((_, n) => n !== i))}>
                      {t('settings.removeSet')}
                    </button>
                  </div>
                  <ul class="edit-list">
                    {s.folders.map((f, j) => (
                      <li key={j} class="row">
                        <input
                          class="mono grow"
                          aria-label={t('settings.setFolder', s.name, j + 1)}
                          value={f}
                          onInput={(e) => editSet(i, { folders: s.folders.map((x, n) => (n === j ? (e.target as HTMLInputElement).value : x)) })}
                        />
                        <button type="button" class="link" aria-label={t('settings.removeFolder', f)} onClick={() => editSet(i, { folders: s.folders.filter((_, n) => n !== j) })}>
                          ✕
                        </button>
                      </li>
                    ))}
                  </ul>
                  <div class="row">
                    <button type="button" onClick={() => editSet(i, { folders: [...s.folders, ''] })}>
                      {t('settings.addFolder')}
                    </button>
                    <button
                      type="button"
                      onClick={() => setBrowse({ start: s.folders.at(-1) || locations[0] || '/', pick: (p) => editSet(i, { folders: [...s.folders.filter((x) => x.trim()), p] }) })}
                    >
                      {t('settings.browseFolder')}
                    </button>
                  </div>
                </li>
              ))}
            </ul>
            <div class="row">
              <button type="button" onClick={() => setSets([...sets, { id: '', name: '', folders: [''] }])}>
                {t('settings.addSet')}
              </button>
              <button type="button" class="primary" disabled={saving} onClick={() => void saveSets()}>
                {t('settings.saveSets')}
              </button>
            </div>
          </>
        )}
      </section>
      {browse && <FolderBrowser start={browse.start} onPick={browse.pick} onClose={() => setBrowse(null)} />}
    </div>
  );
}
