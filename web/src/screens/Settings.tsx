import { t } from '../lib/i18n';
import { LOCALE_NAMES, LOCALES, preferredLanguages, storeLocale, type Locale } from '../lib/locale';
import { locale } from '../lib/i18n';
import type { SettingsTab } from '../lib/router';

// Settings: only the language choice is here yet; the tabs come with their screens.
export function Settings({ tab }: { tab: SettingsTab }) {
  function choose(next: Locale) {
    if (next === locale()) return;
    storeLocale(next, preferredLanguages());
    document.documentElement.lang = next;
    location.reload();
  }
  return (
    <section class="screen">
      <h1>{t('nav.settings')}</h1>
      {tab === 'storage' && (
        <label class="field">
          {t('settings.language')}
          <select id="language" value={locale()} onChange={(e) => choose((e.target as HTMLSelectElement).value as Locale)}>
            {LOCALES.map((l) => (
              <option key={l} value={l}>
                {LOCALE_NAMES[l]}
              </option>
            ))}
          </select>
        </label>
      )}
    </section>
  );
}
