// Deleting a stack: what goes with it and what stays, the app-data option,
// and a full-page notice while the daemon removes it.
import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { formatSize } from '../../lib/editing';
import { t } from '../../lib/i18n';
import { answerProblem } from '../../lib/ops';
import { deletePreview, deleteStack, type DeletePreview } from '../../state/editing';
import type { StackDetail } from '../../state/store';

export function DeleteDialog({ stack, onClose }: { stack: StackDetail; onClose: () => void }) {
  const label = stack.displayName || stack.name;
  const [plan, setPlan] = useState<DeletePreview | null>(null);
  const [error, setError] = useState('');
  const [data, setData] = useState(false);
  const [deleting, setDeleting] = useState(false);

  useEffect(() => {
    void deletePreview(stack.name).then((a) => {
      if (a.ok && a.data) setPlan(a.data);
      else setError(answerProblem(a));
    });
  }, [stack.name]);

  if (deleting) {
    return (
      <div class="full-notice" role="alert" aria-busy="true">
        <div class="card">
          <span class="spinner" aria-hidden="true" />
          <h2>{t('sp.del.deleting', label)}</h2>
          <p class="muted">{t('sp.del.deletingHint')}</p>
        </div>
      </div>
    );
  }

  const go = async () => {
    setDeleting(true);
    await deleteStack(stack.name, label, data);
    setDeleting(false);
    onClose();
  };
  const appData = plan?.appData ?? [];

  return (
    <Dialog title={t('sp.del.title', label)} onClose={onClose}>
      <div class="delete-dialog">
        <p>{t('sp.del.confirm', label)}</p>
        {!plan && !error && (
          <p class="muted">
            <span class="spinner small" aria-hidden="true" /> {t('sp.del.looking')}
          </p>
        )}
        {error && <p class="error-text small">{error}</p>}
        {plan && (
          <>
            <h3>{t('sp.del.goes', label)}</h3>
            <ul class="plan-list">
              {(plan.containers ?? []).map((c) => (
                <li key={c}>
                  <span class="muted">{t('sp.del.container')}</span> <code>{c}</code>
                </li>
              ))}
              {plan.stackDir && (
                <li>
                  <span class="muted">{t('sp.del.settings')}</span> <code>{plan.stackDir}</code>
                </li>
              )}
            </ul>
            {(appData.length > 0 || (plan.keeps ?? []).length > 0) && (
              <>
                <h3>{t('sp.del.stays', label)}</h3>
                <ul class="plan-list">
                  {appData.map((d) => (
                    <li key={d.path} data-path={d.path}>
                      <code>{d.path}</code> <span class="muted">{(d.more ? '≥ ' : '') + formatSize(d.bytes)}</span>
                    </li>
                  ))}
                  {(plan.keeps ?? []).map((k) => (
                    <li key={k.path}>
                      <code>{k.path}</code> <span class="muted">{k.why}</span>
                    </li>
                  ))}
                </ul>
              </>
            )}
            {appData.length > 0 && (
              <label class="check danger-text">
                <input type="checkbox" checked={data} onChange={(e) => setData((e.target as HTMLInputElement).checked)} />
                {t('sp.del.data')}
              </label>
            )}
          </>
        )}
        <div class="dialog-buttons">
          <button onClick={onClose}>{t('dialog.cancel')}</button>
          <button class="danger" disabled={!plan && !error} onClick={() => void go()}>
            {t('sp.del.delete')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
