import { useEffect, useRef, useState } from 'preact/hooks';
import { Dialog } from './Dialog';
import { getJSON, postJSON } from '../lib/api';
import { joinPath, missingRest, type Listing } from '../lib/folders';
import { t } from '../lib/i18n';
import { answerMessage, answerProblem } from '../lib/ops';

function FolderIcon() {
  return (
    <svg class="folder-icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d="M1.5 3.5h5l1.5 1.5h6.5v8h-13z" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round" />
    </svg>
  );
}

export type FolderBrowserProps = {
  // The folder shown first; it need not exist ("/" when empty).
  start?: string;
  title?: string;
  // Called with the folder the user settled on; the dialog closes itself.
  onPick: (path: string) => void;
  onClose: () => void;
};

// A dialog that browses the host's folders. A folder that does not exist
// yet shows its nearest existing parent and offers to create the rest.
export function FolderBrowser({ start, title, onPick, onClose }: FolderBrowserProps) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [typed, setTyped] = useState(start || '/');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  // Only the answer to the latest request is shown: a slow first listing
  // must not replace the folder typed since.
  const latest = useRef(0);
  const pathInput = useRef<HTMLInputElement>(null);
  const typing = useRef(false);
  async function open(path: string) {
    setError('');
    typing.current = false;
    const mine = ++latest.current;
    const a = await getJSON<Listing>('/api/browse?path=' + encodeURIComponent(path || '/'));
    if (mine !== latest.current) return;
    if (!a.ok || !a.data) {
      setError(answerProblem(a));
      return;
    }
    setListing(a.data);
    // What the user is typing stays until they ask for it.
    if (!typing.current) setTyped(a.data.requested || a.data.path);
  }
  useEffect(() => {
    // A folder the user asked for before this first listing came wins.
    if (latest.current === 0) void open(start || '/');
  }, []);

  const rest = listing ? missingRest(listing) : '';

  async function create() {
    if (!listing || !rest) return;
    setBusy(true);
    const a = await postJSON<{ path?: string }>('/api/browse', { path: listing.path, name: rest });
    setBusy(false);
    if (!a.ok) {
      setError(a.text.trim() ? answerMessage(a.text, a.status) : t('folders.createFailed'));
      return;
    }
    await open(a.data?.path || listing.requested);
  }

  const chosen = listing ? listing.requested || listing.path : '';
  return (
    <Dialog title={title || t('folders.browseTitle')} onClose={onClose}>
      <form
        class="row folder-path"
        onSubmit={(e) => {
          e.preventDefault();
          // The field itself: Enter right after typing comes before the re-render.
          void open((pathInput.current?.value ?? typed).trim());
        }}
      >
        <input
          ref={pathInput}
          class="mono"
          aria-label={t('folders.path')}
          value={typed}
          onInput={(e) => {
            typing.current = true;
            setTyped((e.target as HTMLInputElement).value);
          }}
        />
        <button type="submit">{t('folders.go')}</button>
      </form>
      {listing && rest && (
        <div class="banner info folder-missing">
          <span>{t('folders.missing', rest, listing.path)}</span>
          <button class="primary" disabled={busy} onClick={() => void create()}>
            {t('folders.createRest', rest)}
          </button>
        </div>
      )}
      {error && <p class="error-text" role="alert">{error}</p>}
      {listing && (
        <ul class="folder-list" aria-label={listing.path}>
          {listing.parent && (
            <li>
              <button class="link" onClick={() => void open(listing.parent)}>
                ↑ {t('folders.up')}
              </button>
            </li>
          )}
          {listing.entries.map((e) => (
            <li key={e.name}>
              <button class="link" onClick={() => void open(joinPath(listing.path, e.name))}>
                <FolderIcon /> {e.name}
              </button>
            </li>
          ))}
          {listing.entries.length === 0 && <li class="muted">{t('folders.empty')}</li>}
        </ul>
      )}
      <div class="dialog-buttons">
        <button onClick={onClose}>{t('folders.cancel')}</button>
        <button
          class="primary"
          disabled={!chosen}
          onClick={() => {
            onPick(chosen);
            onClose();
          }}
        >
          {t('folders.use')}
        </button>
      </div>
    </Dialog>
  );
}
