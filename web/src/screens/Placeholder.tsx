import { t } from '../lib/i18n';

// A screen that is not built yet: its title and nothing else.
export function Placeholder({ titleKey }: { titleKey: string }) {
  return (
    <section class="screen">
      <h1>{t(titleKey)}</h1>
    </section>
  );
}
