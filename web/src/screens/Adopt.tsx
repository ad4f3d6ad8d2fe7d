import { useEffect, useState } from 'preact/hooks';
import { getJSON } from '../lib/api';
import { adoptAllItems, adoptOne, endReport, isProject, progressText, type Candidate, type Outcome } from '../lib/adopt';
import { t } from '../lib/i18n';
import { answerProblem } from '../lib/ops';
import { toast } from '../lib/toasts';
import { loadStacks } from '../state/actions';
import '../styles/host.css';

// Tells the user how one adoption went; true when the stack was made.
function report(c: Candidate, out: Outcome, quiet = false): boolean {
  if (out.error) {
    toast(t('adoptScreen.failed', c.name, out.error), 'error');
    return false;
  }
  if (out.startError) toast(t('adoptScreen.notStarted', c.name, out.startError), 'error');
  else if (!quiet) toast(t('adoptScreen.done', c.name, out.stack), 'success');
  if (!quiet && out.notes.length > 0) toast(out.notes.join(' '), 'info');
  return true;
}

// Adopt: what runs on the host and belongs to no stack, each adoptable side
// by side (stopped), in its place, or (a compose project) imported as it runs.
export function Adopt() {
  const [list, setList] = useState<Candidate[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null); // the entry being adopted, or "*"
  const [progress, setProgress] = useState('');

  async function load() {
    const a = await getJSON<Candidate[]>('/api/adopt');
    if (a.ok && Array.isArray(a.data)) {
      setList(a.data);
      setError(null);
    } else if (list === null) {
      setError(answerProblem(a));
    } else {
      toast(t('adoptScreen.loadFailed', answerProblem(a)), 'error');
    }
  }

  useEffect(() => {
    void load();
  }, []);

  async function adopt(c: Candidate, replace: boolean) {
    setBusy(c.id);
    const out = await adoptOne(c, replace);
    setBusy(null);
    report(c, out);
    void loadStacks();
    void load();
  }

  async function adoptAll() {
    const items = adoptAllItems(list ?? []);
    setBusy('*');
    let done = 0;
    let failed = 0;
    for (let i = 0; i < items.length; i++) {
      setProgress(progressText(i + 1, items.length, items[i].name));
      const out = await adoptOne(items[i], true);
      if (out.error) {
        report(items[i], out, true);
        failed++;
        continue;
      }
      if (out.startError) report(items[i], out, true);
      done++;
    }
    setProgress('');
    setBusy(null);
    toast(endReport(done, failed), failed === 0 ? 'success' : 'error');
    void loadStacks();
    void load();
  }

  if (error !== null && list === null) {
    return (
      <section class="screen empty-state" data-screen="adopt">
        <h1>{t('adoptScreen.unavailable')}</h1>
        <p class="error-text">{error}</p>
        <button onClick={() => void load()}>{t('dash.tryAgain')}</button>
      </section>
    );
  }
  if (list === null) {
    return (
      <section class="screen empty-state">
        <div class="spinner" aria-hidden="true" />
      </section>
    );
  }
  const all = adoptAllItems(list);
  return (
    <section class="screen host-screen" data-screen="adopt" data-loaded="1">
      <header class="screen-head">
        <h1>{t('nav.adopt')}</h1>
        <div class="row">
          {progress && (
            <span class="muted" data-adopt-progress role="status">
              {progress}
            </span>
          )}
          <button class="primary" disabled={busy !== null || all.length === 0} onClick={() => void adoptAll()}>
            {t('adoptScreen.all')}
          </button>
        </div>
      </header>
      <p class="muted">{list.length === 0 ? t('adoptScreen.none') : t('adoptScreen.intro')}</p>
      <ul class="host-list">
        {list.map((c) => (
          <CandidateRow key={c.engine + '/' + c.id} c={c} busy={busy} onAdopt={(replace) => void adopt(c, replace)} />
        ))}
      </ul>
    </section>
  );
}

function CandidateRow({ c, busy, onAdopt }: { c: Candidate; busy: string | null; onAdopt: (replace: boolean) => void }) {
  const project = isProject(c);
  const working = busy === c.id;
  const disabled = busy !== null || !!c.error;
  return (
    <li class="host-item card" data-adopt={c.name}>
      <div class="host-item-main">
        <strong class="clip">{c.name}</strong>
        <div class="meta">
          <code class="clip">{c.image}</code>
          <span class="chip">{c.state}</span>
          <span class="chip">{c.engine}</span>
          {project && <span class="chip">{t('adoptScreen.project')}</span>}
        </div>
        {project && <p class="note">{t('adoptScreen.files', (c.composeFiles ?? []).join(', '))}</p>}
        {project && c.services && c.services.length > 0 && <p class="note">{t('adoptScreen.services', c.services.join(', '))}</p>}
        {c.error && <p class="error-text">{t('adoptScreen.cannot', c.error)}</p>}
        {c.compose && (
          <details>
            <summary class="note">{t('adoptScreen.proposal')}</summary>
            <pre class="commands">{c.compose}</pre>
          </details>
        )}
      </div>
      <div class="actions">
        {project ? (
          <button class="primary" title={t('adoptScreen.importTitle')} disabled={disabled} onClick={() => onAdopt(false)}>
            {working ? t('adoptScreen.working') : t('adoptScreen.import')}
          </button>
        ) : (
          <>
            <button title={t('adoptScreen.adoptTitle')} disabled={disabled} onClick={() => onAdopt(false)}>
              {t('adoptScreen.adopt')}
            </button>
            <button class="primary" title={t('adoptScreen.replaceTitle')} disabled={disabled} onClick={() => onAdopt(true)}>
              {working ? t('adoptScreen.working') : t('adoptScreen.replace')}
            </button>
          </>
        )}
      </div>
    </li>
  );
}
