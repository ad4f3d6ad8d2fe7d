import { locale, t } from '../lib/i18n';
import { LOCALE_NAMES, LOCALES, preferredLanguages, storeLocale, type Locale } from '../lib/locale';
import { SETTINGS_TABS, type SettingsTab } from '../lib/router';
import { useAppState } from '../state/store';
import { AccountTab } from './settings/AccountTab';
import { AdvancedTab } from './settings/AdvancedTab';
import { CatalogsTab } from './settings/CatalogsTab';
import { ExtensionsTab } from './settings/ExtensionsTab';
import { NamesTab } from './settings/NamesTab';
import { StorageTab } from './settings/StorageTab';
import '../styles/settings.css';

// Settings: the daemon's version and host, the language, and six tabs.
export function Settings({ tab }: { tab: SettingsTab }) {
  const s = useAppState();
  function choose(next: Locale) {
    if (next === locale()) return;
    storeLocale(next, preferredLanguages());
    document.documentElement.lang = next;
    location.reload();
  }
  return (
    <section class="screen settings">
      <header class="screen-head">
        <div>
          <h1>{t('nav.settings')}</h1>
          <p class="muted small">{t('settings.versionOn', s.about.version ?? '?', s.about.hostname ?? location.hostname)}</p>
        </div>
        <label class="row small">
          {t('settings.language')}
          <select id="language" value={locale()} onChange={(e) => choose((e.target as HTMLSelectElement).value as Locale)}>
            {LOCALES.map((l) => (
              <option key={l} value={l}>
                {LOCALE_NAMES[l]}
              </option>
            ))}
          </select>
        </label>
      </header>
      <nav class="tabs" role="tablist">
        {SETTINGS_TABS.map((id) => (
          <a key={id} role="tab" aria-selected={tab === id} href={`#/settings/${id}`}>
            {t(`settings.tab.${id}`)}
          </a>
        ))}
      </nav>
      <div class="tab-body settings-body">
        {tab === 'storage' && <StorageTab />}
        {tab === 'extensions' && <ExtensionsTab />}
        {tab === 'catalogs' && <CatalogsTab />}
        {tab === 'names' && <NamesTab />}
        {tab === 'advanced' && <AdvancedTab />}
        {tab === 'account' && <AccountTab />}
      </div>
    </section>
  );
}
