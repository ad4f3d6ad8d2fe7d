import { useEffect, useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { writeKey, type DrawerTab } from '../lib/storage';
import { startLogs, stopLogs } from '../state/actions';
import { opOf, store, useAppState, type StackDetail } from '../state/store';
import { LogView } from './LogView';
import { ResizeHandle } from './ResizeHandle';
import { ShellTab } from '../terminal/ShellTab';

// A container's service: its name without the stack's name and "_" in front
// and without a trailing "_" and digits.
export function serviceOfContainer(stack: string, container: string): string {
  let s = container;
  if (s.toLowerCase().startsWith(stack.toLowerCase() + '_')) s = s.slice(stack.length + 1);
  return s.replace(/_\d+$/, '');
}

export function Drawer({ stack }: { stack: StackDetail }) {
  const s = useAppState();
  const op = opOf(stack.name);
  const containers = (stack.status?.containers ?? []).map((c) => c.name);
  const [chosen, setChosen] = useState<string[] | null>(null); // null: all
  const [pickerOpen, setPickerOpen] = useState(false);
  const tab = s.drawerTab;

  const setTab = (next: DrawerTab) => {
    store.set({ drawerTab: next, drawerOpen: true });
    writeKey('quorl.drawerTab', next);
    writeKey('quorl.drawerOpen', '1');
  };
  const toggle = () => {
    writeKey('quorl.drawerOpen', s.drawerOpen ? '0' : '1');
    store.set({ drawerOpen: !s.drawerOpen });
  };

  useEffect(() => {
    if (s.drawerOpen && tab === 'logs') void startLogs(stack.name, chosen);
    else stopLogs();
    return () => stopLogs();
  }, [s.drawerOpen, tab, stack.name, JSON.stringify(chosen)]);

  const tabs: [DrawerTab, string][] = [
    ['output', 'drawer.output'],
    ['logs', 'drawer.logs'],
    ['shell', 'drawer.shell'],
  ];
  const picked = chosen ?? containers;

  return (
    <section class={`drawer${s.drawerOpen ? ' open' : ''}`} style={s.drawerOpen ? { height: s.drawerH + 'px' } : undefined}>
      {s.drawerOpen && (
        <ResizeHandle
          vertical={false}
          invert
          value={s.drawerH}
          min={120}
          max={640}
          reset={256}
          label={t('drawer.height')}
          onChange={(v) => {
            store.set({ drawerH: v });
            writeKey('quorl.drawerH', String(v));
          }}
        />
      )}
      <div class="drawer-tabs" role="tablist">
        {tabs.map(([id, key]) => (
          <button key={id} role="tab" aria-selected={s.drawerOpen && tab === id} onClick={() => setTab(id)}>
            {t(key)}
          </button>
        ))}
        {tab === 'logs' && s.drawerOpen && containers.length > 1 && (
          <div class="menu-wrap">
            <button class="link" title={t('logs.pickerTitle')} onClick={() => setPickerOpen(!pickerOpen)}>
              {t('logs.pickerCount', picked.length, containers.length)}
            </button>
            {pickerOpen && (
              <div class="menu">
                <button class="link" onClick={() => setChosen(null)}>{t('logs.all')}</button>
                <button class="link" onClick={() => setChosen([])}>{t('logs.none')}</button>
                {containers.map((c) => (
                  <div key={c} class="row">
                    <label>
                      <input
                        type="checkbox"
                        checked={picked.includes(c)}
                        onChange={(e) => {
                          const on = (e.target as HTMLInputElement).checked;
                          setChosen(on ? [...picked, c] : picked.filter((x) => x !== c));
                        }}
                      />
                      {serviceOfContainer(stack.name, c)}
                    </label>
                    <button class="link" onClick={() => setChosen([c])}>
                      {t('logs.only', serviceOfContainer(stack.name, c))}
                    </button>
                  </div>
                ))}
              </div>
            )}
          </div>
        )}
        <span class="spacer" />
        <button class="icon" aria-label={s.drawerOpen ? t('drawer.close') : t('drawer.open')} title={s.drawerOpen ? t('drawer.close') : t('drawer.open')} onClick={toggle}>
          {s.drawerOpen ? '▾' : '▴'}
        </button>
      </div>
      {s.drawerOpen && (
        <div class="drawer-body">
          {tab === 'output' && <LogView text={op.output} live={op.streaming || op.following} />}
          {tab === 'logs' && <LogView text={s.logs.text} live={s.logs.live} />}
          {tab === 'shell' && <ShellTab stack={stack.name} containers={containers} />}
        </div>
      )}
    </section>
  );
}
