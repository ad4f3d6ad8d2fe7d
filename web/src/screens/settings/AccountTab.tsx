import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { StrengthMeter } from '../../components/StrengthMeter';
import { getJSON, postAuth, request, type Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { strength } from '../../lib/strength';
import { when } from '../../lib/time';
import { toast } from '../../lib/toasts';
import { browserLabel, lastUsed } from '../../lib/useragent';
import { loadAuth } from '../../state/actions';
import { useAppState } from '../../state/store';
import { failure, Unavailable, loaded } from './common';

type Session = { id: string; browser: string; addr?: string; created?: string; lastUsed: string; current?: boolean };
type Activity = { time: string; kind: string; addr?: string; text: string };
type Account = { user: string; sessions: Session[]; activity: Activity[] };

// Account: the browsers signed in, signing them out, the password and the
// recent sign-in activity.
export function AccountTab() {
  const s = useAppState();
  const off = s.auth !== null && s.auth !== 'unreachable' && s.auth.off;
  const [account, setAccount] = useState<Account | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  const [askCurrent, setAskCurrent] = useState(false);

  async function load() {
    const a = await getJSON<Account>('/api/auth/account');
    if (a.ok && a.data) {
      setAccount(a.data);
      setFailed(null);
    } else if (!account) setFailed(a);
  }
  useEffect(() => {
    if (!off) void load();
  }, [off]);
  const ready = off || account !== null;

  if (off) {
    return (
      <section class="card pad settings-section" data-screen="settings-account" data-loaded="1">
        <h2>{t('settings.account.offTitle')}</h2>
        <p>{t('settings.account.off')}</p>
      </section>
    );
  }

  async function signOut(id: string) {
    const a = await request('DELETE', '/api/auth/sessions/' + encodeURIComponent(id));
    if (!a.ok) toast(t('settings.account.signOutFailed', failure(a)), 'error');
    await load();
  }

  const now = new Date();
  return (
    <div class="settings-account" data-screen="settings-account" data-loaded={loaded(ready)}>
      {failed && <Unavailable title={t('settings.account.unavailable')} answer={failed} />}
      {account && (
        <>
          <section class="card pad settings-section">
            <h2>{t('settings.account.browsers')}</h2>
            <p class="hint">{t('settings.account.sessionLife')}</p>
            <ul class="session-list">
              {account.sessions.map((x) => (
                <li key={x.id} class="row session" data-current={x.current ? '1' : undefined}>
                  <div class="grow">
                    <strong>{browserLabel(x.browser)}</strong>
                    {x.current && <span class="chip chip-busy">{t('settings.account.thisBrowser')}</span>}
                    <div class="hint">
                      {x.addr && <span class="mono">{x.addr} · </span>}
                      {t('settings.account.lastUsed', lastUsed(x.lastUsed, now))}
                    </div>
                  </div>
                  {!x.current && <button onClick={() => void signOut(x.id)}>{t('settings.account.signOut')}</button>}
                </li>
              ))}
            </ul>
            {account.sessions.some((x) => !x.current) && (
              <button class="danger" onClick={() => setAskCurrent(true)}>
                {t('settings.account.signOutOthers')}
              </button>
            )}
          </section>
          <PasswordForm user={account.user} onChanged={() => void load()} />
          <section class="card pad settings-section">
            <h2>{t('settings.account.activity')}</h2>
            {account.activity.length === 0 && <p class="muted">{t('settings.account.noActivity')}</p>}
            <ul class="activity-list">
              {account.activity.map((e, i) => (
                <li key={i} class={`activity activity-${e.kind}`}>
                  <span class="muted">{when(e.time, now)}</span> {e.text}
                  {e.addr && <span class="mono muted"> · {e.addr}</span>}
                </li>
              ))}
            </ul>
          </section>
        </>
      )}
      {askCurrent && (
        <SignOutOthers
          onClose={() => setAskCurrent(false)}
          onDone={() => {
            setAskCurrent(false);
            void load();
          }}
        />
      )}
    </div>
  );
}

function SignOutOthers({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const [current, setCurrent] = useState('');
  const [error, setError] = useState('');
  return (
    <Dialog title={t('settings.account.signOutOthersTitle')} onClose={onClose}>
      <form
        class="stack-form"
        onSubmit={async (e) => {
          e.preventDefault();
          const r = await postAuth('/api/auth/sessions', { current });
          if (r.status >= 200 && r.status < 300) {
            toast(t('settings.account.othersSignedOut'), 'success');
            onDone();
          } else setError(r.error || t('api.answered', r.status));
        }}
      >
        <label class="field">
          {t('settings.account.current')}
          <input type="password" autoComplete="current-password" value={current} onInput={(e) => setCurrent((e.target as HTMLInputElement).value)} required />
        </label>
        {error && <p class="error-text" role="alert">{error}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>
            {t('dialog.cancel')}
          </button>
          <button type="submit" class="danger">
            {t('settings.account.signOutOthersButton')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// The password change: the same checks as the first account (the two new
// passwords must match; a weak one is sent only when submitted twice).
function PasswordForm({ user: initialUser, onChanged }: { user: string; onChanged: () => void }) {
  const [current, setCurrent] = useState('');
  const [user, setUser] = useState(initialUser);
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [confirmed, setConfirmed] = useState<string | null>(null);
  const s = strength(password);
  const weakWarning = s?.level === 1 && confirmed === password;

  async function submit(ev: Event) {
    ev.preventDefault();
    setError('');
    if (password !== again) {
      setError(t('settings.account.differ'));
      return;
    }
    if (s?.level === 1 && confirmed !== password) {
      setConfirmed(password);
      return;
    }
    setBusy(true);
    const r = await postAuth('/api/auth/password', { current, user: user.trim(), password });
    setBusy(false);
    if (r.status >= 200 && r.status < 300) {
      toast(t('settings.account.passwordChanged'), 'success');
      setCurrent('');
      setPassword('');
      setAgain('');
      setConfirmed(null);
      await loadAuth();
      onChanged();
      return;
    }
    setError(r.error || t('api.answered', r.status));
  }

  return (
    <section class="card pad settings-section">
      <h2>{t('settings.account.password')}</h2>
      <form class="stack-form password-form" onSubmit={(e) => void submit(e)}>
        <label class="field">
          {t('settings.account.current')}
          <input name="current" type="password" autoComplete="current-password" value={current} onInput={(e) => setCurrent((e.target as HTMLInputElement).value)} required />
        </label>
        <label class="field">
          {t('signin.user')}
          <input name="user" autoComplete="username" value={user} onInput={(e) => setUser((e.target as HTMLInputElement).value)} required />
        </label>
        <label class="field">
          {t('settings.account.newPassword')}
          <input name="password" type="password" autoComplete="new-password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} required />
        </label>
        {password && (
          <div class="field">
            <StrengthMeter password={password} />
          </div>
        )}
        <label class="field">
          {t('settings.account.newPasswordAgain')}
          <input name="again" type="password" autoComplete="new-password" value={again} onInput={(e) => setAgain((e.target as HTMLInputElement).value)} required />
        </label>
        {weakWarning && s?.reason && (
          <p class="warning-text" role="alert">
            {t('signin.weak', t(s.reason).replace(/\.$/, '').replace(/^./, (c) => c.toLowerCase()))}
          </p>
        )}
        {error && (
          <p class="error-text" role="alert">
            {error}
          </p>
        )}
        <div class="row">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? t('settings.account.changing') : weakWarning ? t('signin.useAnyway') : t('settings.account.change')}
          </button>
        </div>
      </form>
    </section>
  );
}
