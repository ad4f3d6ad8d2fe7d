import { useEffect, useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { dismiss, subscribeToasts, type Toast } from '../lib/toasts';

export function Toasts() {
  const [list, setList] = useState<Toast[]>([]);
  useEffect(() => subscribeToasts(setList), []);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {list.map((x) => (
        <div class={`toast toast-${x.kind}`} key={x.id}>
          <span>{x.message}</span>
          {x.actionLabel && x.action && (
            <button class="link" onClick={() => { x.action!(); dismiss(x.id); }}>
              {x.actionLabel}
            </button>
          )}
          <button class="icon" aria-label={t('toast.dismiss')} title={t('toast.dismiss')} onClick={() => dismiss(x.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
