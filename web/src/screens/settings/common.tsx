// Pieces the settings tabs and the first-run wizard share: the message of a
// failed answer and the unavailable state of a tab whose first load failed.
// A tab's element carries data-screen, and data-loaded once its first
// answers are shown (the benchmark reads both).
import type { Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { answerMessage } from '../../lib/ops';

export function failure(a: Pick<Answer<unknown>, 'status' | 'text'>, fallback = ''): string {
  if (a.status === 0) return t('api.noAnswer');
  if (!a.text.trim() && fallback) return fallback;
  return answerMessage(a.text, a.status);
}

export function Unavailable({ title, answer }: { title: string; answer: Pick<Answer<unknown>, 'status' | 'text'> }) {
  return (
    <div class="banner danger unavailable" role="alert">
      <strong>{title}</strong>
      <span>{failure(answer)}</span>
    </div>
  );
}

export const loaded = (ready: boolean) => (ready ? '1' : undefined);
