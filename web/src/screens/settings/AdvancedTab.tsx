import { useEffect, useState } from 'preact/hooks';
import { getJSON, postJSON, type Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { when } from '../../lib/time';
import { toast } from '../../lib/toasts';
import { store } from '../../state/store';
import { failure, Unavailable, loaded } from './common';
import type { EnginesAnswer } from './ExtensionsTab';

type Restart = { policy?: string; retries?: number };
type Refresh = { interval?: string; default?: string; options?: string[]; lastRun?: string; lastError?: string; nextDue?: string };

// What a default restart policy reads as before one is stored.
const UNSET: Required<Restart> = { policy: 'unless-stopped', retries: 5 };

// Advanced: each engine's default restart policy, the install wizard's
// detail, the catalog refresh interval and running setup again.
export function AdvancedTab() {
  const [restart, setRestart] = useState<Record<string, Restart> | null>(null);
  const [restartFailed, setRestartFailed] = useState<Answer<unknown> | null>(null);
  const [engines, setEngines] = useState<EnginesAnswer | null>(null);
  const [engine, setEngine] = useState('');
  const [form, setForm] = useState<Required<Restart>>(UNSET);
  const [detail, setDetail] = useState<number | null>(null);
  const [detailFailed, setDetailFailed] = useState<Answer<unknown> | null>(null);
  const [refresh, setRefresh] = useState<Refresh | null>(null);
  const [refreshFailed, setRefreshFailed] = useState<Answer<unknown> | null>(null);

  function pick(name: string, all: Record<string, Restart>) {
    setEngine(name);
    const r = all[name];
    setForm({ policy: r?.policy || UNSET.policy, retries: r?.retries || UNSET.retries });
  }
  useEffect(() => {
    void Promise.all([getJSON<Record<string, Restart>>('/api/settings/restart'), getJSON<EnginesAnswer>('/api/engine')]).then(([r, e]) => {
      if (e.ok && e.data) setEngines(e.data);
      if (!r.ok || !r.data) return setRestartFailed(r);
      setRestart(r.data);
      const first = e.data?.default && r.data[e.data.default] ? e.data.default : Object.keys(r.data)[0];
      if (first) pick(first, r.data);
    });
    void getJSON<{ detail?: number }>('/api/settings/wizard').then((a) => (a.ok && a.data ? setDetail(a.data.detail ?? 1) : setDetailFailed(a)));
    void getJSON<Refresh>('/api/settings/catalog-refresh').then((a) => (a.ok && a.data ? setRefresh(a.data) : setRefreshFailed(a)));
  }, []);
  const ready = (restart !== null || restartFailed !== null) && (detail !== null || detailFailed !== null) && (refresh !== null || refreshFailed !== null);

  const policies = engines?.engines?.find((e) => e.name === engine)?.restartPolicies ?? ['unless-stopped', 'always', 'on-failure', 'no'];

  async function saveRestart() {
    const body = { engine, policy: form.policy, retries: form.policy === 'on-failure' ? form.retries : 0 };
    const a = await postJSON<Record<string, Restart>>('/api/settings/restart', body);
    if (!a.ok || !a.data) return toast(t('settings.saveFailed', failure(a)), 'error');
    setRestart(a.data);
    toast(t('settings.advanced.restartSaved', engine), 'success');
  }
  async function saveDetail(d: number) {
    const a = await postJSON<{ detail?: number }>('/api/settings/wizard', { detail: d });
    if (!a.ok) return toast(t('settings.saveFailed', failure(a)), 'error');
    setDetail(a.data?.detail ?? d);
    toast(t('settings.advanced.detailSaved'), 'success');
  }
  async function saveRefresh(interval: string) {
    const a = await postJSON<Refresh>('/api/settings/catalog-refresh', { interval });
    if (!a.ok) return toast(t('settings.saveFailed', failure(a)), 'error');
    const again = await getJSON<Refresh>('/api/settings/catalog-refresh');
    setRefresh(again.ok && again.data ? again.data : { ...refresh, interval });
    toast(t('settings.advanced.refreshSaved'), 'success');
  }

  return (
    <div class="settings-advanced" data-screen="settings-advanced" data-loaded={loaded(ready)}>
      <section class="card pad settings-section">
        <h2>{t('settings.advanced.restart')}</h2>
        <p class="hint">{t('settings.advanced.restartHint')}</p>
        {restartFailed && <Unavailable title={t('settings.advanced.restartUnavailable')} answer={restartFailed} />}
        {restart && Object.keys(restart).length === 0 && <p class="muted">{t('settings.advanced.noRestartEngines')}</p>}
        {restart && engine && (
          <form
            class="row"
            onSubmit={(e) => {
              e.preventDefault();
              void saveRestart();
            }}
          >
            {Object.keys(restart).length > 1 && (
              <select aria-label={t('settings.advanced.engine')} value={engine} onChange={(e) => pick((e.target as HTMLSelectElement).value, restart)}>
                {Object.keys(restart).map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            )}
            <select id="restart-policy" aria-label={t('settings.advanced.policy')} value={form.policy} onChange={(e) => setForm({ ...form, policy: (e.target as HTMLSelectElement).value })}>
              {policies.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
            {form.policy === 'on-failure' && (
              <label class="row">
                {t('settings.advanced.retries')}
                <input type="number" min={0} class="narrow" value={form.retries} onInput={(e) => setForm({ ...form, retries: Number((e.target as HTMLInputElement).value) || 0 })} />
              </label>
            )}
            <button type="submit" class="primary">
              {t('settings.advanced.save')}
            </button>
          </form>
        )}
      </section>

      <section class="card pad settings-section">
        <h2>{t('settings.advanced.detail')}</h2>
        {detailFailed && <Unavailable title={t('settings.advanced.detailUnavailable')} answer={detailFailed} />}
        {detail !== null && (
          <div class="radio-list" role="radiogroup" aria-label={t('settings.advanced.detail')}>
            {[1, 2, 3].map((d) => (
              <label key={d} class="check">
                <input type="radio" name="wizard-detail" checked={detail === d} onChange={() => void saveDetail(d)} />
                {t(`settings.advanced.detail${d}`)}
              </label>
            ))}
          </div>
        )}
      </section>

      <section class="card pad settings-section">
        <h2>{t('settings.advanced.refresh')}</h2>
        {refreshFailed && <Unavailable title={t('settings.advanced.refreshUnavailable')} answer={refreshFailed} />}
        {refresh && (
          <>
            <label class="row">
              {t('settings.advanced.refreshEvery')}
              <select id="catalog-refresh" value={refresh.interval || refresh.default || '6h'} onChange={(e) => void saveRefresh((e.target as HTMLSelectElement).value)}>
                {(refresh.options ?? ['off', '1h', '6h', '24h']).map((o) => (
                  <option key={o} value={o}>
                    {t(`settings.advanced.refresh.${o}`)}
                  </option>
                ))}
              </select>
            </label>
            {refresh.lastRun && <p class="hint">{t('settings.advanced.lastRun', when(refresh.lastRun))}</p>}
            {refresh.lastError && <p class="error-text small">{refresh.lastError}</p>}
            {refresh.nextDue && refresh.interval !== 'off' && !refresh.nextDue.startsWith('0001-') && <p class="hint">{t('settings.advanced.nextDue', when(refresh.nextDue))}</p>}
          </>
        )}
      </section>

      <section class="card pad settings-section">
        <h2>{t('settings.advanced.setup')}</h2>
        <p class="hint">{t('settings.advanced.setupHint')}</p>
        <button onClick={() => store.set({ wizardOpen: true })}>{t('settings.advanced.runSetup')}</button>
      </section>
    </div>
  );
}
