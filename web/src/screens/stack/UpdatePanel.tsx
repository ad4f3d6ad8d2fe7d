// The update panel: what the update check found per service, what changed,
// and updating the ticked services (or the whole stack).
import { useEffect, useState } from 'preact/hooks';
import { getJSON, stackPath } from '../../lib/api';
import { t } from '../../lib/i18n';
import { updateCheck, updateTicked, rollback, unpin, type UpdateCheck } from '../../state/editing';
import { runOperation } from '../../state/actions';
import type { StackDetail } from '../../state/store';

type Changes = { changed?: number; added?: number; removed?: number; lines?: string[]; summary?: string[] };

const STATE_KEYS: Record<string, string> = {
  available: 'sp.upd.stateAvailable',
  upgrade: 'sp.upd.stateUpgrade',
  pinned: 'sp.upd.statePinned',
  current: 'sp.upd.stateCurrent',
  unknown: 'sp.upd.stateUnknown',
};

const hasUpdate = (r: { state?: string }) => r.state === 'available' || r.state === 'upgrade';

export function UpdatePanel({ stack, disabled, onVersion }: { stack: StackDetail; disabled: boolean; onVersion: (v: { service: string; pinned: boolean; perService: boolean }) => void }) {
  const [check, setCheck] = useState<UpdateCheck | null | undefined>(undefined);
  const [ticked, setTicked] = useState<string[]>([]);
  const [changes, setChanges] = useState<Record<string, Changes | 'loading' | 'none'>>({});
  const name = stack.name;

  // Asked when the panel opens and again when an operation of the stack has
  // ended, never while one runs: an answer from the middle of an update would
  // be held for two minutes.
  useEffect(() => {
    if (disabled) return;
    let live = true;
    void updateCheck(name).then((c) => {
      if (!live) return;
      setCheck(c);
      setTicked((c?.services ?? []).filter(hasUpdate).map((s) => s.service));
    });
    return () => {
      live = false;
    };
  }, [name, disabled]);

  if (check === undefined) {
    return (
      <section class="update-panel card" aria-label={t('sp.upd.title')}>
        <span class="spinner small" aria-hidden="true" /> <span class="muted">{t('sp.upd.checking')}</span>
      </section>
    );
  }
  if (check === null) {
    return (
      <section class="update-panel card" aria-label={t('sp.upd.title')}>
        <p class="muted">{t('sp.upd.noCheck')}</p>
      </section>
    );
  }
  const rows = check.services ?? [];
  const withUpdate = rows.filter(hasUpdate);

  const showChanges = async (service: string) => {
    if (changes[service]) return;
    setChanges((c) => ({ ...c, [service]: 'loading' }));
    const a = await getJSON<Changes>(stackPath(name, 'changes') + '?service=' + encodeURIComponent(service));
    setChanges((c) => ({ ...c, [service]: a.ok && a.data ? a.data : 'none' }));
  };

  return (
    <section class="update-panel card" aria-label={t('sp.upd.title')}>
      <h2>{t('sp.upd.title')}</h2>
      {check.perService ? (
        withUpdate.length > 0 && <p class="muted">{t('sp.upd.tick')}</p>
      ) : (
        withUpdate.length > 0 && <p class="muted">{t('sp.upd.whole', withUpdate.length, rows.length, withUpdate.length === 1 ? t('sp.upd.has') : t('sp.upd.have'))}</p>
      )}
      <ul class="upd-rows">
        {rows.map((r) => {
          const ch = changes[r.service];
          const can = hasUpdate(r);
          return (
            <li key={r.service} data-service={r.service} class={`upd-row upd-${r.state ?? 'unknown'}`}>
              <div class="row">
                {check.perService && (
                  <input
                    type="checkbox"
                    aria-label={r.service}
                    disabled={!can}
                    checked={ticked.includes(r.service)}
                    onChange={(e) => setTicked((tk) => ((e.target as HTMLInputElement).checked ? [...tk, r.service] : tk.filter((x) => x !== r.service)))}
                  />
                )}
                <strong>{r.service}</strong>
                <code class="muted">{r.current || r.tag}</code>
                <span class={`upd-state upd-state-${r.state}`}>{t(STATE_KEYS[r.state ?? 'unknown'] ?? 'sp.upd.stateUnknown', r.newTag ?? '')}</span>
                <span class="spacer" />
                {can && (
                  <button class="link small" onClick={() => void showChanges(r.service)}>
                    {t('sp.upd.whatChanged')}
                  </button>
                )}
                <button class="link small" onClick={() => onVersion({ service: r.service, pinned: r.state === 'pinned', perService: !!check.perService })}>
                  {t('sp.upd.changeVersion')}
                </button>
                {r.state === 'pinned' && (
                  <button class="link small" disabled={disabled} onClick={() => void unpin(name, r.service)}>
                    {t('sp.upd.unpin')}
                  </button>
                )}
                {check.rollback != null && (
                  <button class="link small" disabled={disabled} onClick={() => void rollback(name, r.service)}>
                    {t('sp.upd.rollback')}
                  </button>
                )}
              </div>
              {ch === 'loading' && <p class="muted small">{t('sp.upd.loadingChanges')}</p>}
              {ch === 'none' && <p class="muted small">{t('sp.upd.noChanges')}</p>}
              {ch && typeof ch === 'object' && (
                <div class="muted small upd-changes">
                  {(ch.changed !== undefined || ch.added !== undefined || ch.removed !== undefined) && (
                    <p>{t('sp.upd.packages', ch.changed ?? 0, ch.added ?? 0, ch.removed ?? 0)}</p>
                  )}
                  {(ch.lines ?? ch.summary ?? []).map((l) => (
                    <p key={l}>{l}</p>
                  ))}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {withUpdate.length === 0 ? (
        <p class="muted">{t('sp.upd.upToDate')}</p>
      ) : (
        <div class="row">
          {check.perService ? (
            <button class="primary" disabled={disabled || ticked.length === 0} onClick={() => void updateTicked(name, rows, ticked)}>
              {t('sp.upd.updateTicked', ticked.length)}
            </button>
          ) : (
            <button class="primary" disabled={disabled} onClick={() => void runOperation(name, 'update')}>
              {t('sp.upd.updateAll')}
            </button>
          )}
        </div>
      )}
    </section>
  );
}
