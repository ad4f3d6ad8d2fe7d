// A file tab of the stack page: the code editor and, for the compose (or
// director) file, the variables panel. Loaded with the editor, on demand.
import { useMemo, useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { postJSON } from '../../lib/api';
import { envValue, hasLineBreak, readEnv, setEnvValue } from '../../lib/envfile';
import type { Texts } from '../../lib/editing';
import { t } from '../../lib/i18n';
import { answerProblem } from '../../lib/ops';
import { toast } from '../../lib/toasts';
import { addMissing, summarize } from '../../lib/varlabels';
import { editOf, save, setText, setTexts } from '../../state/editing';
import { CodeEditor, labelText, labelTitle } from './CodeEditor';

export type FilesProps = { name: string; file: keyof Texts; label: string; dir?: string; director: boolean };

export function Files({ name, file, label, dir, director }: FilesProps) {
  const e = editOf(name);
  const [editing, setEditing] = useState<string | null>(null);
  const envText = e?.texts.env ?? '';
  const env = useMemo(() => {
    const m = readEnv(envText);
    if (director && dir) m.set('PWD', dir);
    return m;
  }, [envText, director, dir]);
  if (!e) return null;
  const text = e.texts[file];
  const withVars = file === 'compose' || file === 'director';

  return (
    <div class="files">
      <CodeEditor
        label={label}
        value={text}
        rev={e.rev}
        yamlMode={file !== 'env' && file !== 'makejail'}
        env={withVars ? env : undefined}
        onChange={(v) => setText(name, file, v)}
        onSave={() => void save(name)}
        onEditVar={withVars ? setEditing : undefined}
      />
      {withVars && <Variables name={name} text={text} envText={envText} env={env} onEdit={setEditing} />}
      {editing && <ValueDialog name={name} variable={editing} envText={envText} onClose={() => setEditing(null)} />}
    </div>
  );
}

function Variables({ name, text, envText, env, onEdit }: { name: string; text: string; envText: string; env: Map<string, string>; onEdit: (n: string) => void }) {
  const sum = useMemo(() => summarize(text, envText, env), [text, envText, env]);
  const [passing, setPassing] = useState(false);
  if (sum.rows.length === 0 && sum.unused.length === 0) return null;
  const pass = async () => {
    const e = editOf(name);
    if (!e) return;
    setPassing(true);
    const a = await postJSON<{ compose?: string }>('/api/compose/pass-env', { compose: e.texts.compose, env: e.texts.env, names: sum.unused });
    setPassing(false);
    if (!a.ok || typeof a.data?.compose !== 'string') {
      toast(answerProblem(a), 'error');
      return;
    }
    setTexts(name, { compose: a.data.compose });
  };
  return (
    <aside class="vars card" aria-label={t('sp.vars.title')}>
      <div class="row">
        <h3>{t('sp.vars.title')}</h3>
        <span class={sum.missing.length ? 'warning-text small' : 'muted small'}>{sum.missing.length ? t('sp.vars.missing', sum.missing.length) : t('sp.vars.allSet')}</span>
        <span class="spacer" />
        {sum.missing.length > 0 && (
          <button class="small" onClick={() => setTexts(name, { env: addMissing(envText, sum.missing) })}>
            {t('sp.vars.addMissing')}
          </button>
        )}
      </div>
      <ul class="var-rows">
        {sum.rows.map((r) => (
          <li key={r.name}>
            <button class="link var-row" data-var={r.name} title={labelTitle(r.name, r.label)} onClick={() => onEdit(r.name)}>
              <code>{r.name}</code> <span class={`var-label var-${r.label.kind}`}>{labelText(r.name, r.label)}</span>
            </button>
          </li>
        ))}
      </ul>
      {sum.unused.length > 0 && (
        <div class="vars-unused">
          <p class="muted small">{t('sp.vars.unused', sum.unused.join(', '))}</p>
          <button class="small" disabled={passing} onClick={() => void pass()} title={t('sp.vars.passTitle')}>
            {t('sp.vars.pass')}
          </button>
        </div>
      )}
    </aside>
  );
}

function currentValue(envText: string, variable: string): string {
  for (const raw of envText.split('\n')) {
    const l = raw.trim();
    const eq = l.indexOf('=');
    if (!l || l.startsWith('#') || eq <= 0) continue;
    if (l.slice(0, eq).trim() === variable) return envValue(l.slice(eq + 1).trim());
  }
  return '';
}

function ValueDialog({ name, variable, envText, onClose }: { name: string; variable: string; envText: string; onClose: () => void }) {
  const [value, setValue] = useState(() => currentValue(envText, variable));
  const broken = hasLineBreak(value);
  const apply = () => {
    const next = setEnvValue(envText, variable, value);
    if (next === null) {
      toast(t('sp.vars.lineBreak'), 'error');
      return;
    }
    setTexts(name, { env: next });
    onClose();
  };
  return (
    <Dialog title={t('sp.vars.setTitle', variable)} onClose={onClose}>
      <form
        class="form"
        onSubmit={(ev) => {
          ev.preventDefault();
          apply();
        }}
      >
        <textarea rows={1} class="mono var-value" aria-label={variable} value={value} onInput={(ev) => setValue((ev.target as HTMLTextAreaElement).value)} onKeyDown={(ev) => {
          if (ev.key === 'Enter' && !ev.shiftKey) {
            ev.preventDefault();
            apply();
          }
        }} />
        {broken && <p class="error-text small">{t('sp.vars.lineBreak')}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>
            {t('dialog.cancel')}
          </button>
          <button class="primary" type="submit" disabled={broken}>
            {t('sp.vars.set')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
