import { useEffect, useState } from 'preact/hooks';
import { getJSON, postJSON, type Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/toasts';
import { failure, Unavailable, loaded } from './common';

export type EngineInfo = {
  name: string;
  description?: string;
  default?: boolean;
  available?: boolean;
  enabled?: boolean;
  reason?: string;
  warning?: string;
  canInstall?: boolean;
  installable?: boolean;
  restartPolicies?: string[];
};
export type EnginesAnswer = { default?: string; engines?: EngineInfo[]; jailed?: boolean };
type Plugin = { name: string; label?: string; description?: string; enabled: boolean };

// Extensions: the engines (on or off, the default, installing one) and the
// plugins.
export function ExtensionsTab() {
  const [engines, setEngines] = useState<EnginesAnswer | null>(null);
  const [plugins, setPlugins] = useState<Plugin[] | null>(null);
  const [failed, setFailed] = useState<Answer<unknown> | null>(null);
  const [pluginsFailed, setPluginsFailed] = useState<Answer<unknown> | null>(null);
  const [busy, setBusy] = useState('');
  const [output, setOutput] = useState('');

  async function loadEngines() {
    const a = await getJSON<EnginesAnswer>('/api/engine');
    if (a.ok && a.data) {
      setEngines(a.data);
      setFailed(null);
    } else if (!engines) setFailed(a);
  }
  async function loadPlugins() {
    const a = await getJSON<{ plugins?: Plugin[] }>('/api/plugins');
    if (a.ok && a.data) setPlugins(a.data.plugins ?? []);
    else setPluginsFailed(a);
  }
  useEffect(() => {
    void loadEngines();
    void loadPlugins();
  }, []);
  const ready = engines !== null && plugins !== null;

  async function act(key: string, url: string, body: unknown, ok: string) {
    setBusy(key);
    const a = await postJSON<unknown>(url, body);
    setBusy('');
    if (a.ok) toast(ok, 'success');
    else {
      toast(failure(a, t('settings.actionFailed')), 'error');
      if (a.text.includes('\n')) setOutput(a.text);
    }
    await loadEngines();
  }

  async function togglePlugin(p: Plugin, enabled: boolean) {
    const a = await postJSON<unknown>('/api/plugins', { name: p.name, enabled });
    if (!a.ok) toast(failure(a, t('settings.actionFailed')), 'error');
    await loadPlugins();
  }

  return (
    <div class="settings-extensions" data-screen="settings-extensions" data-loaded={loaded(ready)}>
      <section class="card pad settings-section">
        <h2>{t('settings.engines')}</h2>
        {failed && <Unavailable title={t('settings.enginesUnavailable')} answer={failed} />}
        <ul class="engine-list">
          {engines?.engines?.map((e) => {
            const installable = e.canInstall || e.installable;
            return (
              <li key={e.name} class="engine-row" data-engine={e.name}>
                <div class="grow">
                  <div class="row">
                    <strong>{e.name}</strong>
                    {e.enabled && <span class="chip chip-running">{t('settings.engineEnabled')}</span>}
                    {!e.enabled && e.available && <span class="chip chip-stopped">{t('settings.engineOff')}</span>}
                    {!e.available && <span class="chip chip-failed">{t('settings.engineUnavailable')}</span>}
                    {e.default && e.enabled && <span class="chip chip-busy">{t('settings.engineDefault')}</span>}
                  </div>
                  {e.description && <p class="hint">{e.description}</p>}
                  {!e.available && e.reason && <p class="hint engine-reason">{e.reason}</p>}
                  {e.warning && <p class="warning-text small">{e.warning}</p>}
                </div>
                <div class="actions">
                  {e.available && (
                    <label class="check">
                      <input
                        type="checkbox"
                        checked={Boolean(e.enabled)}
                        disabled={busy !== ''}
                        onChange={(ev) => {
                          const on = (ev.target as HTMLInputElement).checked;
                          void act('toggle', '/api/engine/toggle', { name: e.name, enabled: on }, on ? t('settings.engineTurnedOn', e.name) : t('settings.engineTurnedOff', e.name));
                        }}
                      />
                      {t('settings.engineUse')}
                    </label>
                  )}
                  {e.enabled && !e.default && (
                    <button disabled={busy !== ''} onClick={() => void act('default', '/api/engine', { default: e.name }, t('settings.engineMadeDefault', e.name))}>
                      {t('settings.makeDefault')}
                    </button>
                  )}
                  {!e.available && installable && (
                    <button class="primary" disabled={busy !== ''} onClick={() => void act('install', '/api/engine/install', { name: e.name }, t('settings.engineInstalled', e.name))}>
                      {busy === 'install' ? t('settings.installing') : t('settings.install', e.name)}
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
        {output && <pre class="prune-output">{output}</pre>}
      </section>
      <section class="card pad settings-section">
        <h2>{t('settings.plugins')}</h2>
        {pluginsFailed && <Unavailable title={t('settings.pluginsUnavailable')} answer={pluginsFailed} />}
        <ul class="plugin-list">
          {plugins?.map((p) => (
            <li key={p.name}>
              <label class="check">
                <input type="checkbox" checked={p.enabled} onChange={(e) => void togglePlugin(p, (e.target as HTMLInputElement).checked)} />
                <strong>{p.label || p.name}</strong>
              </label>
              {p.description && <p class="hint">{p.description}</p>}
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
