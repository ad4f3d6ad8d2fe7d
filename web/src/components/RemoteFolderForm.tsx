import { useState } from 'preact/hooks';
import { ensureRemote, type RemoteKind } from '../lib/folders';
import { t } from '../lib/i18n';

export type RemoteFolderFormProps = {
  // The stack the volume is for, when known, and the engine that makes it.
  stack?: string;
  engine?: string;
  // Called with the engine volume's name once it exists, and the folder's source.
  onAdded: (volume: string, source: string) => void;
  onCancel?: () => void;
};

// A form for an NFS export or an SMB share. An SMB share without a user is
// mounted as guest; a typed password is stored with the daemon before the
// volume is made, and a failure there stops the add.
export function RemoteFolderForm({ stack, engine, onAdded, onCancel }: RemoteFolderFormProps) {
  const [kind, setKind] = useState<RemoteKind>('nfs');
  const [server, setServer] = useState('');
  const [path, setPath] = useState('');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  async function add(e: Event) {
    e.preventDefault();
    if (!server.trim() || !path.trim()) {
      setError(t('folders.remoteNeeds'));
      return;
    }
    setBusy(true);
    setError('');
    const r = await ensureRemote({ kind, server, path, user, password }, { stack, engine });
    setBusy(false);
    if ('error' in r) {
      setError(r.error);
      return;
    }
    setPassword('');
    onAdded(r.name, r.source);
  }

  const val = (set: (v: string) => void) => (e: Event) => set((e.target as HTMLInputElement).value);
  return (
    <form class="remote-form" onSubmit={(e) => void add(e)}>
      <div class="segmented" role="group" aria-label={t('folders.remoteKind')}>
        <button type="button" aria-pressed={kind === 'nfs'} onClick={() => setKind('nfs')}>
          NFS
        </button>
        <button type="button" aria-pressed={kind === 'smb'} onClick={() => setKind('smb')}>
          SMB
        </button>
      </div>
      <label>
        {t('folders.server')}
        <input name="server" value={server} onInput={val(setServer)} placeholder="nas.lan" autoComplete="off" />
      </label>
      <label>
        {kind === 'nfs' ? t('folders.export') : t('folders.share')}
        <input name="path" class="mono" value={path} onInput={val(setPath)} placeholder={kind === 'nfs' ? '/export/media' : 'media'} />
      </label>
      {kind === 'smb' && (
        <>
          <label>
            {t('folders.user')}
            <input name="user" value={user} onInput={val(setUser)} placeholder="guest" autoComplete="off" />
          </label>
          <label>
            {t('folders.password')}
            <input name="password" type="password" value={password} onInput={val(setPassword)} autoComplete="new-password" />
          </label>
          <p class="hint">{t('folders.smbHint')}</p>
        </>
      )}
      {error && <p class="error-text" role="alert">{error}</p>}
      <div class="dialog-buttons">
        {onCancel && (
          <button type="button" onClick={onCancel}>
            {t('folders.cancel')}
          </button>
        )}
        <button type="submit" class="primary" disabled={busy}>
          {busy ? t('folders.adding') : t('folders.addRemote')}
        </button>
      </div>
    </form>
  );
}
