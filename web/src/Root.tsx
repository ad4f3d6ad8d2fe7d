import { useEffect } from 'preact/hooks';
import { App } from './App';
import { SignIn } from './components/SignIn';
import { Toasts } from './components/Toasts';
import { t } from './lib/i18n';
import { loadAuth } from './state/actions';
import { store, useAppState } from './state/store';

// The root view: a spinner until the sign-in state is known, "not answering"
// when the daemon is unreachable before the application was ever shown, the
// application once signed in, and the sign-in form whenever not signed in
// (as an overlay when the application is already there).
export function Root() {
  const s = useAppState();
  useEffect(() => {
    void loadAuth();
  }, []);
  const auth = s.auth;
  const showForm = auth !== null && auth !== 'unreachable' && !auth.signedIn;
  let body;
  if (auth === null && !s.appShown) {
    body = (
      <div class="center" role="status">
        <div class="spinner" aria-hidden="true" />
        <span>{t('root.loading')}</span>
      </div>
    );
  } else if (auth === 'unreachable' && !s.appShown) {
    body = (
      <div class="center">
        <p>{t('root.unreachable')}</p>
        <button
          class="primary"
          onClick={() => {
            store.set({ auth: null });
            void loadAuth();
          }}
        >
          {t('root.tryAgain')}
        </button>
      </div>
    );
  } else {
    body = (
      <>
        {s.appShown && <App />}
        {showForm && <SignIn auth={auth} overlay={s.appShown} />}
      </>
    );
  }
  return (
    <>
      {body}
      <Toasts />
    </>
  );
}
