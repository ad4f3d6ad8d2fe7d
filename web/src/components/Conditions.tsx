import { useState } from 'preact/hooks';
import { postJSON } from '../lib/api';
import { fixOutcome, shownConditions, readSnoozes, snooze, type Condition, type FixAnswer } from '../lib/conditions';
import { t } from '../lib/i18n';
import { toast } from '../lib/toasts';
import { loadConditions } from '../state/actions';
import { useAppState } from '../state/store';

export function timeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    return '';
  }
}

// The host conditions, most serious first, each with its fix when the daemon
// can run one and "Remind me tomorrow" unless it is critical. `full` adds the
// why and the commands (the System screen); the dashboard shows the short form.
export function Conditions({ full = false }: { full?: boolean }) {
  const s = useAppState();
  const [, setSnoozes] = useState(0);
  const [fixing, setFixing] = useState<string | null>(null);
  const now = Date.now();
  const shown = shownConditions(s.conditions ?? [], readSnoozes(now), now);
  if (shown.length === 0) return null;

  async function fix(c: Condition) {
    setFixing(c.id);
    const a = await postJSON<FixAnswer>('/api/conditions/fix', { id: c.id, timezone: timeZone() });
    setFixing(null);
    const out = fixOutcome(a.status, a.data, a.status === 0 ? t('api.noAnswer') : a.text);
    if (out.fixed) toast(t('conditions.fixed', c.title || c.id), 'success');
    else toast(t('conditions.fixFailed', out.message), 'error');
    void loadConditions();
  }

  return (
    <div class="conditions" role="region" aria-label={t('conditions.title')}>
      {shown.map((c) => (
        <div key={c.id} class={`banner condition ${c.severity === 'critical' ? 'danger' : c.severity === 'warning' ? 'warn' : 'info'}`} data-condition={c.id}>
          <div class="condition-text">
            <strong>{c.title || c.id}</strong>
            {c.detail && <span class="muted"> — {c.detail}</span>}
            {full && c.why && <p class="small">{c.why}</p>}
            {full && c.commands && c.commands.length > 0 && <pre class="commands">{c.commands.join('\n')}</pre>}
            {full && !c.commands?.length && c.fix && <pre class="commands">{c.fix}</pre>}
          </div>
          <div class="actions">
            {c.installable && (
              <button class="primary" disabled={fixing !== null} onClick={() => void fix(c)}>
                {fixing === c.id ? t('conditions.fixing') : t('conditions.fix')}
              </button>
            )}
            {c.severity !== 'critical' && (
              <button
                class="link"
                onClick={() => {
                  snooze(c, Date.now());
                  setSnoozes((n) => n + 1);
                }}
              >
                {t('conditions.snooze')}
              </button>
            )}
          </div>
        </div>
      ))}
    </div>
  );
}
