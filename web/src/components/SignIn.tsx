import { useState } from 'preact/hooks';
import { postAuth } from '../lib/api';
import { rich, t } from '../lib/i18n';
import { strength } from '../lib/strength';
import { loadAuth } from '../state/actions';
import type { AuthInfo } from '../state/store';
import { StrengthMeter } from './StrengthMeter';

// shellWord quotes a path for a POSIX shell when it needs it.
function shellWord(s: string): string {
  return /^[\w@%+=:,./-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

// The sign-in form, or the first-account form when no account exists; shown
// full-page before the application was shown, as an overlay afterwards.
export function SignIn({ auth, overlay }: { auth: AuthInfo; overlay: boolean }) {
  const setup = !auth.account;
  const [code, setCode] = useState('');
  const [user, setUser] = useState(auth.user || (setup ? 'admin' : ''));
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [confirmed, setConfirmed] = useState<string | null>(null);
  const s = setup ? strength(password) : null;
  const weakWarning = setup && s?.level === 1 && confirmed === password;

  async function submit(ev: Event) {
    ev.preventDefault();
    setError('');
    if (setup) {
      if (password !== again) {
        setError(t('signin.differ'));
        return;
      }
      if (s?.level === 1 && confirmed !== password) {
        setConfirmed(password);
        return;
      }
    }
    setBusy(true);
    const r = setup
      ? await postAuth('/api/auth/setup', { code: code.trim(), user: user.trim(), password })
      : await postAuth('/api/auth/login', { user: user.trim(), password });
    setBusy(false);
    if (r.status >= 200 && r.status < 300) {
      await loadAuth();
      if (overlay) window.dispatchEvent(new Event('quorl:signed-in'));
      return;
    }
    setError(r.error || t('api.answered', r.status));
    setPassword('');
    setAgain('');
    setConfirmed(null);
  }

  const title = setup ? t('signin.setupTitle') : overlay ? t('signin.again') : t('signin.title');
  const subtitle = setup ? t('signin.setupSubtitle') : overlay ? t('signin.againSubtitle') : location.host;
  const button = busy
    ? setup ? t('signin.settingUp') : t('signin.signingIn')
    : weakWarning ? t('signin.useAnyway') : setup ? t('signin.setUp') : t('signin.signIn');

  return (
    <div class={overlay ? 'signin-overlay' : 'signin-page'}>
      <form class="signin card" onSubmit={submit} aria-labelledby="signin-title">
        <img src="/favicon.svg" alt="" width={40} height={40} />
        <h1 id="signin-title">{title}</h1>
        <p class="muted">{subtitle}</p>
        {setup && (
          <label>
            {t('signin.code')}
            <input class="mono upper" name="code" autoComplete="one-time-code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value.toUpperCase())} required />
            <span class="hint">
              {t('signin.codeHint')} <code>cat {auth.setupCodePath ?? ''}</code>
            </span>
          </label>
        )}
        <label>
          {t('signin.user')}
          <input name="user" autoComplete="username" value={user} onInput={(e) => setUser((e.target as HTMLInputElement).value)} required />
        </label>
        <label>
          {t('signin.password')}
          <input name="password" type="password" autoComplete={setup ? 'new-password' : 'current-password'} value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} required />
        </label>
        {setup && <StrengthMeter password={password} />}
        {setup && (
          <label>
            {t('signin.passwordAgain')}
            <input name="password-again" type="password" autoComplete="new-password" value={again} onInput={(e) => setAgain((e.target as HTMLInputElement).value)} required />
          </label>
        )}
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
        <button type="submit" class="primary" disabled={busy}>
          {button}
        </button>
        {!setup && (
          <p class="hint">
            {rich('signin.forgot', [], {
              // The account file sits beside the stacks directory: a daemon run
              // with another one needs the same flag for the command to find it.
              0: (text) => <code>{auth.stacksDir ? `${text} --stacks-dir ${shellWord(auth.stacksDir)}` : text}</code>,
            })}
          </p>
        )}
      </form>
    </div>
  );
}
