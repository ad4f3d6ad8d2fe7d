import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { ansiSpans, keepLast, findLines } from '../lib/logtext';

// The log viewer of the output drawer: the last 3,000 lines with colours,
// following the end while scrolled near it, and a find field.
export function LogView({ text, live }: { text: string; live: boolean }) {
  const [query, setQuery] = useState('');
  const [onlyMatching, setOnlyMatching] = useState(true);
  const [highlight, setHighlight] = useState(true);
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [regex, setRegex] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const find = useRef<HTMLInputElement>(null);

  const all = useMemo(() => keepLast(text, 3000), [text]);
  const found = useMemo(() => findLines(all, query, { caseSensitive, regex }), [all, query, caseSensitive, regex]);
  const shown = query && onlyMatching ? found.lines : all.map((line, i) => ({ line, index: i, ranges: found.byIndex.get(i) ?? [] }));

  useEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f' && box.current?.isConnected) {
        e.preventDefault();
        find.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  function copy() {
    const lines = shown.map((x) => x.line.replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, '')).join('\n');
    void navigator.clipboard?.writeText(lines);
  }

  return (
    <div class="logview">
      <div class="logview-tools">
        <input ref={find} type="search" size={Math.max(20, t('logs.find').length)} placeholder={t('logs.find')} aria-label={t('logs.find')} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <label><input type="checkbox" checked={onlyMatching} onChange={() => setOnlyMatching(!onlyMatching)} /> {t('logs.onlyMatching')}</label>
        <label><input type="checkbox" checked={highlight} onChange={() => setHighlight(!highlight)} /> {t('logs.highlight')}</label>
        <label><input type="checkbox" checked={caseSensitive} onChange={() => setCaseSensitive(!caseSensitive)} /> {t('logs.case')}</label>
        <label><input type="checkbox" checked={regex} onChange={() => setRegex(!regex)} /> {t('logs.regex')}</label>
        {query && <span class="muted">{t('logs.matches', found.count, found.count === 1 ? '' : 'es')}</span>}
        <button class="link" onClick={copy}>{t('logs.copy')}</button>
        {live && <span class="live">{t('logs.live')}</span>}
      </div>
      <div
        class="logview-text mono"
        ref={box}
        role="log"
        onScroll={(e) => {
          const el = e.currentTarget as HTMLDivElement;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 30;
        }}
      >
        {all.length === 0 || (all.length === 1 && all[0] === '') ? (
          <p class="muted">{t('logs.empty')}</p>
        ) : shown.length === 0 ? (
          <p class="muted">{t('logs.noMatch')}</p>
        ) : (
          shown.map((x) => (
            <div class="logline" key={x.index}>
              {ansiSpans(x.line, highlight ? x.ranges : []).map((sp, i) => (
                <span key={i} class={sp.cls || undefined}>
                  {sp.mark ? <mark>{sp.text}</mark> : sp.text}
                </span>
              ))}
            </div>
          ))
        )}
      </div>
    </div>
  );
}
