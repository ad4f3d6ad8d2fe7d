import { useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { problemLine } from '../lib/ops';
import { isObject, readChoice, readJSON, writeKey } from '../lib/storage';
import {
  effectiveFilter, filterCounts, FILTERS, GROUP_MODES, groupStacks, hasUpdate, matches, reorder, showChips,
  sortStacks, type DropTarget, type Filter, type GroupMode, type StackEntry,
} from '../lib/stacks';
import { sendReorder, signOut, updateAll } from '../state/actions';
import { openNewStack } from '../state/editing';
import { store, useAppState } from '../state/store';
import { ResizeHandle } from './ResizeHandle';
import { StackIcon } from './StackIcon';
import { StatusChip } from './StatusChip';

const NAV: [string, string][] = [
  ['#/store', 'nav.store'],
  ['#/volumes', 'nav.volumes'],
  ['#/networks', 'nav.networks'],
  ['#/system', 'nav.system'],
  ['#/settings', 'nav.settings'],
];

function groupLabel(mode: GroupMode, key: string): string {
  if (mode === 'groups' && key === '') return t('sidebar.ungrouped');
  if (mode === 'status') return ['running', 'partial', 'stopped', 'unknown'].includes(key) ? t('status.' + key) : key;
  return key;
}

export function Sidebar() {
  const s = useAppState();
  const [filter, setFilterState] = useState<Filter>(() => readChoice('quorl.stackFilter', FILTERS, 'all'));
  const [mode, setModeState] = useState<GroupMode>(() => readChoice('quorl.groupMode', GROUP_MODES, 'groups'));
  const [collapsed, setCollapsed] = useState<Record<string, true>>(() => readJSON('quorl.collapsedGroups', {}, isObject));
  const [menuOpen, setMenuOpen] = useState(false);
  const [dragging, setDragging] = useState<string | null>(null);
  const [dropAt, setDropAt] = useState<string>('');

  const stacks = s.stacks ?? [];
  const updates = s.fleet.stacks;
  const counts = filterCounts(stacks, updates);
  const active = effectiveFilter(filter, counts);
  const sorted = sortStacks(stacks);
  const shown = sorted.filter((x) => matches(x, active, s.search, updates));
  const groups = groupStacks(shown, mode, sorted);
  const updateCount = stacks.filter((x) => hasUpdate(updates[x.name])).length;
  const updatingCount = stacks.filter((x) => x.busy === 'update').length;
  const user = s.auth && s.auth !== 'unreachable' && !s.auth.off ? s.auth.user : undefined;

  const setFilter = (f: Filter) => {
    const next = f === active && f !== 'all' ? 'all' : f;
    setFilterState(next);
    writeKey('quorl.stackFilter', next);
  };
  const setMode = (m: GroupMode) => {
    setModeState(m);
    writeKey('quorl.groupMode', m);
  };
  const toggleGroup = (key: string) => {
    const k = `${mode}:${key}`;
    const next = { ...collapsed };
    if (next[k]) delete next[k];
    else next[k] = true;
    setCollapsed(next);
    writeKey('quorl.collapsedGroups', JSON.stringify(next));
  };

  function drop(target: DropTarget) {
    const moved = dragging;
    setDragging(null);
    setDropAt('');
    if (!moved) return;
    // Reordering works on every stack in Groups order, not only the shown ones.
    const ordered = groupStacks(sorted, 'groups').flatMap((g) => g.stacks);
    const items = reorder(ordered, moved, target);
    if (!items) return;
    const byName = new Map(stacks.map((x) => [x.name, x]));
    store.set({
      stacks: items.map((it, i) => {
        const x = byName.get(it.name)!;
        return { ...x, state: { ...(x.state ?? {}), order: i + 1, group: it.group } };
      }),
    });
    void sendReorder(items);
  }

  const dnd = mode === 'groups';
  const selectedName = s.route.stack;

  function row(x: StackEntry) {
    const problem = problemLine(x);
    const over = dropAt.startsWith(`s:${x.name}:`);
    return (
      <li
        key={x.name}
        class={`stack-row${selectedName === x.name ? ' selected' : ''}${over ? ' drop-' + dropAt.split(':')[2] : ''}`}
        draggable={dnd}
        data-stack={x.name}
        onDragStart={(e) => {
          setDragging(x.name);
          e.dataTransfer?.setData('text/plain', x.name);
        }}
        onDragEnd={() => {
          setDragging(null);
          setDropAt('');
        }}
        onDragOver={(e) => {
          if (!dragging) return;
          e.preventDefault();
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          setDropAt(`s:${x.name}:${e.clientY > r.top + r.height / 2 ? 'after' : 'before'}`);
        }}
        onDrop={(e) => {
          e.preventDefault();
          e.stopPropagation();
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          drop({ kind: 'stack', name: x.name, after: e.clientY > r.top + r.height / 2 });
        }}
      >
        <a href={'#/stacks/' + encodeURIComponent(x.name)} title={problem ? `${x.displayName || x.name} ${problem}` : undefined}>
          <StackIcon stack={x} icons={s.icons} />
          <span class="stack-name" title={x.displayName || x.name}>
            {x.displayName || x.name}
          </span>
          <StatusChip stack={x} />
        </a>
      </li>
    );
  }

  return (
    <aside class={`sidebar${s.sidebarOpen ? ' open' : ''}`} style={{ width: s.sidebarW + 'px' }}>
      <div class="sidebar-inner">
        <a class="mark" href="#/stacks">
          <img src="/favicon.svg" alt="" width={24} height={24} />
          <span>quorl</span>
        </a>
        <div class="sidebar-tools">
          <input
            id="stack-search"
            type="search"
            placeholder={t('sidebar.search')}
            aria-label={t('sidebar.search')}
            value={s.search}
            onInput={(e) => store.set({ search: (e.target as HTMLInputElement).value })}
          />
          <div class="menu-wrap">
            <button class="icon" aria-label={t('sidebar.add')} title={t('sidebar.add')} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
              +
            </button>
            {menuOpen && (
              <div class="menu" role="menu" onClick={() => setMenuOpen(false)}>
                <a role="menuitem" href="#/store">
                  <strong>{t('sidebar.addStore')}</strong>
                  <span>{t('sidebar.addStoreHint')}</span>
                </a>
                <a role="menuitem" href="#/adopt">
                  <strong>{t('sidebar.addAdopt')}</strong>
                  <span>{t('sidebar.addAdoptHint')}</span>
                </a>
                <a
                  role="menuitem"
                  href="#/stacks"
                  onClick={(e) => {
                    e.preventDefault();
                    openNewStack();
                  }}
                >
                  <strong>{t('sidebar.addNew')}</strong>
                  <span>{t('sidebar.addNewHint')}</span>
                </a>
              </div>
            )}
          </div>
        </div>
        {showChips(counts) && (
          <div class="chips" role="group" aria-label={t('sidebar.filter')}>
            {FILTERS.filter((f) => f === 'all' || counts[f] > 0).map((f) => (
              <button key={f} class={`filter-chip${active === f ? ' on' : ''}`} aria-pressed={active === f} data-filter={f} onClick={() => setFilter(f)}>
                {t('filter.' + f)} <span class="count">{counts[f]}</span>
              </button>
            ))}
          </div>
        )}
        <label class="group-by">
          {t('sidebar.groupBy')}
          <select value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value as GroupMode)}>
            {GROUP_MODES.map((m) => (
              <option key={m} value={m}>
                {t('group.' + m)}
              </option>
            ))}
          </select>
        </label>
        <nav class="stack-list" aria-label={t('sidebar.stacks')}>
          {groups.map((g) => {
            const k = `${mode}:${g.key}`;
            const isCollapsed = !!collapsed[k];
            return (
              <section key={k} class="group">
                {mode !== 'flat' && (
                  <h3
                    class={`group-head${dropAt === 'g:' + g.key ? ' drop-into' : ''}`}
                    data-group={g.key}
                    onDragOver={(e) => {
                      if (!dragging || !dnd) return;
                      e.preventDefault();
                      setDropAt('g:' + g.key);
                    }}
                    onDrop={(e) => {
                      e.preventDefault();
                      drop({ kind: 'group', group: g.key });
                    }}
                  >
                    <button class="link" aria-expanded={!isCollapsed} onClick={() => toggleGroup(g.key)}>
                      {isCollapsed ? '▸' : '▾'} {groupLabel(mode, g.key)} <span class="count">{g.stacks.length}</span>
                    </button>
                  </h3>
                )}
                {!isCollapsed && (
                  <ul>
                    {g.stacks.map(row)}
                    {g.stacks.length === 0 && dnd && (
                      <li class="drop-hint" onDragOver={(e) => dragging && e.preventDefault()} onDrop={(e) => { e.preventDefault(); drop({ kind: 'group', group: g.key }); }}>
                        {t('sidebar.dropUngroup')}
                      </li>
                    )}
                  </ul>
                )}
              </section>
            );
          })}
          {shown.length === 0 && stacks.length > 0 && (
            <p class="muted small">{t('sidebar.noMatch')}</p>
          )}
        </nav>
        <nav class="nav">
          {NAV.map(([href, key]) => (
            <a key={href} href={href} class={location.hash.startsWith(href) ? 'on' : ''}>
              {t(key)}
            </a>
          ))}
        </nav>
        {updatingCount > 0 ? (
          <div class="fleet-line">
            <span>{t('fleet.background')}</span> <span class="muted">{t('fleet.updating', updatingCount)}</span>
          </div>
        ) : (
          updateCount > 0 && (
            <div class="fleet-line">
              <span>{t('fleet.available', updateCount, updateCount === 1 ? '' : 's')}</span>
              <button class="link" onClick={() => void updateAll([])}>
                {t('fleet.updateAll')}
              </button>
            </div>
          )
        )}
        {user && (
          <div class="user-line">
            <span>{user}</span>
            <button class="link" onClick={() => void signOut()}>
              {t('sidebar.signOut')}
            </button>
          </div>
        )}
      </div>
      <ResizeHandle
        vertical
        value={s.sidebarW}
        min={200}
        max={640}
        reset={288}
        label={t('sidebar.width')}
        onChange={(v) => {
          store.set({ sidebarW: v });
          writeKey('quorl.sidebarW', String(v));
        }}
      />
    </aside>
  );
}
