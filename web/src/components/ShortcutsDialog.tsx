import { t } from '../lib/i18n';
import { store, useAppState } from '../state/store';
import { Dialog } from './Dialog';

const ROWS: [string, string][] = [
  ['?', 'shortcuts.help'],
  ['/', 'shortcuts.search'],
  ['g s', 'shortcuts.goStacks'],
  ['g a', 'shortcuts.goStore'],
  ['g n', 'shortcuts.goNetworks'],
  ['g v', 'shortcuts.goVolumes'],
  ['g y', 'shortcuts.goSystem'],
  ['g ,', 'shortcuts.goSettings'],
  ['r', 'shortcuts.refresh'],
  ['Ctrl F', 'shortcuts.find'],
  ['← →', 'shortcuts.resize'],
  ['Esc', 'shortcuts.close'],
];

export function ShortcutsDialog() {
  const s = useAppState();
  if (!s.shortcutsOpen) return null;
  return (
    <Dialog title={t('shortcuts.title')} onClose={() => store.set({ shortcutsOpen: false })}>
      <table class="shortcuts">
        <tbody>
          {ROWS.map(([k, key]) => (
            <tr key={k}>
              <td>
                <kbd>{k}</kbd>
              </td>
              <td>{t(key)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p class="muted">
        quorl {s.about.version ?? ''}
        {s.about.docs && (
          <>
            {' · '}
            <a href={s.about.docs} target="_blank" rel="noreferrer">
              {t('shortcuts.docs')}
            </a>
          </>
        )}
      </p>
    </Dialog>
  );
}
