// Change Version: pick a channel and a version (or type a tag) for a
// service's image, optionally pin it, and redeploy.
import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { getJSON } from '../../lib/api';
import { repositoryOf, tagOf } from '../../lib/editing';
import { t } from '../../lib/i18n';
import { changeVersion } from '../../state/editing';
import type { StackDetail } from '../../state/store';

type Versions = Record<string, { tag: string; [k: string]: unknown }[]>;
type Platforms = { runsHere?: boolean; host?: string; platforms?: string[] };

export function VersionDialog({
  stack,
  service,
  pinned,
  perService,
  onClose,
}: {
  stack: StackDetail;
  service: string;
  pinned: boolean;
  perService: boolean;
  onClose: () => void;
}) {
  const image = stack.services?.find((s) => s.name === service)?.image ?? '';
  const repo = repositoryOf(image);
  const running = tagOf(image);
  const [versions, setVersions] = useState<Versions | null | undefined>(undefined);
  const [channel, setChannel] = useState('');
  const [picked, setPicked] = useState('');
  const [custom, setCustom] = useState('');
  const [pin, setPin] = useState(false);
  const [plat, setPlat] = useState<Platforms | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void getJSON<Versions>('/api/registry/versions?image=' + encodeURIComponent(repo)).then((a) => {
      const v = a.ok && a.data && typeof a.data === 'object' ? a.data : null;
      setVersions(v);
      if (v) {
        const ch = Object.keys(v).find((c) => c === running || v[c].some((x) => x.tag === running)) ?? Object.keys(v)[0] ?? '';
        setChannel(ch);
        if (ch && v[ch].some((x) => x.tag === running)) setPicked(running);
      }
    });
  }, [repo]);

  const chosen = custom.trim() || picked || channel;

  useEffect(() => {
    setPlat(null);
    if (!chosen) return;
    let live = true;
    void getJSON<Platforms>('/api/registry/platforms?image=' + encodeURIComponent(repo) + '&tag=' + encodeURIComponent(chosen)).then((a) => {
      if (live && a.ok && a.data) setPlat(a.data);
    });
    return () => {
      live = false;
    };
  }, [chosen, repo]);

  const go = async () => {
    setBusy(true);
    const ok = await changeVersion(stack.name, { tag: chosen, pin, service, running, perService });
    setBusy(false);
    if (ok) onClose();
  };

  return (
    <Dialog title={t('sp.ver.title', stack.displayName || stack.name)} onClose={onClose}>
      <div class="form version-dialog">
        <p>
          {t('sp.ver.current')} <code>{running}</code> {pinned && <span class="tag-chip">{t('sp.ver.pinned')}</span>}
          <span class="muted small"> · {service} · {repo}</span>
        </p>
        {versions === undefined && <p class="muted">{t('sp.ver.loading')}</p>}
        {versions === null && <p class="muted">{t('sp.ver.none')}</p>}
        {versions && (
          <>
            <label>
              {t('sp.ver.channel')}
              <select value={channel} onChange={(e) => { setChannel((e.target as HTMLSelectElement).value); setPicked(''); }}>
                {Object.keys(versions).map((c) => (
                  <option key={c} value={c}>{c}</option>
                ))}
              </select>
            </label>
            <label>
              {t('sp.ver.version')}
              <select value={picked} onChange={(e) => setPicked((e.target as HTMLSelectElement).value)}>
                <option value="">{t('sp.ver.rolling')}</option>
                {(versions[channel] ?? []).map((v) => (
                  <option key={v.tag} value={v.tag}>{v.tag}</option>
                ))}
              </select>
            </label>
          </>
        )}
        <label>
          {t('sp.ver.custom')}
          <input class="mono" value={custom} placeholder={t('sp.ver.customHint')} onInput={(e) => setCustom((e.target as HTMLInputElement).value)} />
        </label>
        {plat && plat.runsHere === false && (
          <p class="warning-text small">{t('sp.ver.noBuild', chosen, plat.host ?? '', (plat.platforms ?? []).join(', '))}</p>
        )}
        <label class="check">
          <input type="checkbox" checked={pin} onChange={(e) => setPin((e.target as HTMLInputElement).checked)} />
          {t('sp.ver.pin')}
        </label>
        <div class="dialog-buttons">
          <button onClick={onClose}>{t('dialog.cancel')}</button>
          <button class="primary" disabled={!chosen || busy} onClick={() => void go()}>
            {t('sp.ver.go')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
