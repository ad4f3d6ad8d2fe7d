import { t } from '../lib/i18n';
import { strength } from '../lib/strength';

// Four bars under a new password: weak in the danger colour, fair in the
// warning colour, good and strong in the success colour.
export function StrengthMeter({ password }: { password: string }) {
  const s = strength(password);
  if (!s) return null;
  const tone = s.level === 1 ? 'danger' : s.level === 2 ? 'warning' : 'success';
  return (
    <div class={`meter meter-${tone}`} data-level={s.level}>
      <div class="meter-bars" aria-hidden="true">
        {[1, 2, 3, 4].map((i) => (
          <span class={i <= s.level ? 'on' : ''} key={i} />
        ))}
      </div>
      <div class="meter-text">
        <strong>{t(s.label)}</strong>
        {s.reason && <span> {t(s.reason)}</span>}
      </div>
    </div>
  );
}
