import { useEffect, useState } from 'preact/hooks';
import { getJSON } from '../lib/api';
import { setFolders, type FolderSet } from '../lib/folders';
import { t } from '../lib/i18n';

export type FolderSetPickerProps = {
  // The sets to offer; when absent the picker asks GET /api/folder-sets.
  sets?: FolderSet[];
  // What {{stack}} and {{appdata}} / {{base}} stand for in the sets' folders.
  stack: string;
  base: string;
  // Called with the set and its folders, placeholders filled in.
  onPick: (set: FolderSet, folders: string[]) => void;
};

// Picks one of the folder sets and hands over its folders.
export function FolderSetPicker({ sets, stack, base, onPick }: FolderSetPickerProps) {
  const [loaded, setLoaded] = useState<FolderSet[] | null>(sets ?? null);
  const [chosen, setChosen] = useState('');
  useEffect(() => {
    if (sets) {
      setLoaded(sets);
      return;
    }
    void getJSON<{ sets?: FolderSet[] }>('/api/folder-sets').then((a) => setLoaded(a.ok ? (a.data?.sets ?? []) : []));
  }, [sets]);

  const list = (loaded ?? []).filter((s) => s.folders.some((f) => f.trim()));
  if (loaded === null) return null;
  if (list.length === 0) return <p class="hint">{t('folders.noSets')}</p>;
  const set = list.find((s) => s.id === chosen);
  const folders = set ? setFolders(set, stack, base) : [];
  return (
    <div class="folder-set-picker">
      <div class="row">
        <select aria-label={t('folders.setLabel')} value={chosen} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
          <option value="">{t('folders.pickSet')}</option>
          {list.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        <button type="button" disabled={!set} onClick={() => set && onPick(set, folders)}>
          {t('folders.useSet')}
        </button>
      </div>
      {set && (
        <ul class="hint mono folder-set-preview">
          {folders.map((f) => (
            <li key={f}>{f}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
