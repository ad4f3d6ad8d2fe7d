// The restart and recovery policy controls of the stack page.
import { useEffect, useState } from 'preact/hooks';
import { recoveryBody, restartBody } from '../../lib/editing';
import { t } from '../../lib/i18n';
import { when } from '../../lib/time';
import { setRecoveryPolicy, setRestartPolicy } from '../../state/editing';
import type { StackDetail } from '../../state/store';

export type RestartView = { restart?: string; mixed?: boolean; services?: Record<string, string>; policies?: string[]; onExit?: boolean };
export type RecoveryView = { action?: string; maxTries?: number; cooldown?: number; events?: { at?: string; message?: string; action?: string }[] };

const ON_EXIT: Record<string, string> = {
  'unless-stopped': 'sp.pol.unlessStopped',
  always: 'sp.pol.always',
  'on-failure': 'sp.pol.onFailure',
  no: 'sp.pol.no',
};
const AT_BOOT: Record<string, string> = {
  'unless-stopped': 'sp.pol.bootUnlessStopped',
  always: 'sp.pol.bootAlways',
  'on-failure': 'sp.pol.onFailure',
  no: 'sp.pol.bootNo',
};

export function policyLabel(policy: string, onExit: boolean): string {
  const key = (onExit ? ON_EXIT : AT_BOOT)[policy];
  return key ? t(key) : policy;
}

function split(restart: string | undefined): [string, string] {
  const [p, n] = (restart ?? '').split(':');
  return [p ?? '', n ?? ''];
}

export function RestartControl({ stack }: { stack: StackDetail }) {
  const view = ((stack as { restart?: RestartView }).restart ?? {}) as RestartView;
  const policies = view.policies?.length ? view.policies : ['unless-stopped', 'always', 'on-failure', 'no'];
  const onExit = view.onExit ?? true;
  const [policy, retriesNow] = split(view.restart);
  const [retries, setRetries] = useState(retriesNow || '5');
  useEffect(() => setRetries(retriesNow || '5'), [retriesNow]);
  const send = (p: string, r = retries) => {
    const body = restartBody(p, r);
    if (p === 'on-failure') setRetries(String(body.retries));
    void setRestartPolicy(stack.name, body);
  };
  const differ = Object.entries(view.services ?? {})
    .map(([s, p]) => `${s}: ${policyLabel(split(p)[0], onExit)}`)
    .join(', ');
  return (
    <div class="policy">
      <label>
        <span>{view.mixed ? t('sp.pol.mixed') : t('sp.pol.restart')}</span>
        <select value={view.mixed ? '' : policy} onChange={(e) => send((e.target as HTMLSelectElement).value)} aria-label={t('sp.pol.restart')}>
          {view.mixed && <option value="">{t('sp.pol.mixed')}</option>}
          {!view.mixed && !policies.includes(policy) && <option value={policy}>{policy || '—'}</option>}
          {policies.map((p) => (
            <option key={p} value={p}>
              {policyLabel(p, onExit)}
            </option>
          ))}
        </select>
      </label>
      {!view.mixed && policy === 'on-failure' && (
        <label>
          <span>{t('sp.pol.retries')}</span>
          <input
            type="number"
            min={1}
            max={100}
            class="num"
            value={retries}
            onInput={(e) => setRetries((e.target as HTMLInputElement).value)}
            onChange={() => send('on-failure')}
          />
        </label>
      )}
      {view.mixed && <p class="muted small">{t('sp.pol.differ', differ)}</p>}
    </div>
  );
}

export function RecoveryControl({ stack }: { stack: StackDetail }) {
  const view = ((stack as { recovery?: RecoveryView }).recovery ?? {}) as RecoveryView;
  const [action, setAction] = useState(view.action || 'none');
  const [tries, setTries] = useState(String(view.maxTries || 3));
  const [cooldown, setCooldown] = useState(String(view.cooldown || 60));
  useEffect(() => {
    setAction(view.action || 'none');
    setTries(String(view.maxTries || 3));
    setCooldown(String(view.cooldown || 60));
  }, [view.action, view.maxTries, view.cooldown]);
  const send = (a = action) => {
    const body = recoveryBody(a, tries, cooldown);
    if (a === 'restart') {
      setTries(String(body.maxTries));
      setCooldown(String(body.cooldown));
    }
    void setRecoveryPolicy(stack.name, body);
  };
  const events = view.events ?? [];
  return (
    <div class="policy">
      <label>
        <span>{t('sp.pol.recovery')}</span>
        <select
          value={action}
          aria-label={t('sp.pol.recovery')}
          onChange={(e) => {
            const a = (e.target as HTMLSelectElement).value;
            setAction(a);
            send(a);
          }}
        >
          <option value="none">{t('sp.pol.recNone')}</option>
          <option value="restart">{t('sp.pol.recRestart')}</option>
          <option value="stop">{t('sp.pol.recStop')}</option>
        </select>
      </label>
      {action === 'restart' && (
        <>
          <label>
            <span>{t('sp.pol.tries')}</span>
            <input type="number" class="num" min={1} max={20} value={tries} onInput={(e) => setTries((e.target as HTMLInputElement).value)} onChange={() => send()} />
          </label>
          <label>
            <span>{t('sp.pol.cooldown')}</span>
            <input type="number" class="num" min={10} max={3600} value={cooldown} onInput={(e) => setCooldown((e.target as HTMLInputElement).value)} onChange={() => send()} />
          </label>
        </>
      )}
      {events.length > 0 && (
        <details class="small">
          <summary>{t('sp.pol.events')}</summary>
          <ul class="plan-list">
            {events.slice(-10).reverse().map((ev, i) => (
              <li key={i}>
                <span class="muted">{ev.at ? when(ev.at) : ''}</span> {ev.action ?? ''} {ev.message ?? ''}
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}
