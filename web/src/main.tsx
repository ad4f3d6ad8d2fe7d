import { render } from 'preact';
import './styles/app.css';
import { guardFetch } from './lib/authguard';
import { loadMessages } from './lib/i18n';
import { currentLocale } from './lib/locale';
import { Root } from './Root';
import { markSignedOut } from './state/actions';

window.fetch = guardFetch(window.fetch.bind(window), location.origin, markSignedOut);

const lang = currentLocale();
document.documentElement.lang = lang;
// Not a top-level await: the screens that load as chunks of their own then
// import what they share from this module instead of splitting it apart.
void loadMessages(lang).then(() => render(<Root />, document.getElementById('app')!));
