// Pieces the settings tabs and the first-run wizard share: the message of a
// failed answer, the unavailable state of a tab whose first load failed, and
// the folder sets' icons.
import { useEffect, useRef } from 'preact/hooks';
import type { Answer } from '../../lib/api';
import { t } from '../../lib/i18n';
import { answerMessage } from '../../lib/ops';

export function failure(a: Pick<Answer<unknown>, 'status' | 'text'>, fallback = ''): string {
  if (a.status === 0) return t('api.noAnswer');
  if (!a.text.trim() && fallback) return fallback;
  return answerMessage(a.text, a.status);
}

export function Unavailable({ title, answer }: { title: string; answer: Pick<Answer<unknown>, 'status' | 'text'> }) {
  return (
    <div class="banner danger unavailable" role="alert">
      <strong>{title}</strong>
      <span>{failure(answer)}</span>
    </div>
  );
}

const SET_ICONS: Record<string, string> = {
  movies: '🎬',
  tv: '📺',
  music: '🎵',
  downloads: '📥',
  books: '📚',
  audiobooks: '🎧',
  ebooks: '📖',
  photos: '🖼️',
};

// A folder set's icon by its name; other sets share the folder icon.
export function setIcon(name: string): string {
  return SET_ICONS[name.trim().toLowerCase()] ?? '📁';
}

// Marks the first render of a screen with its data ("quorl:rendered:<name>")
// in the page's performance timeline, where the benchmark reads it.
export function useRendered(name: string, ready: boolean): void {
  const done = useRef(false);
  useEffect(() => {
    if (!ready || done.current) return;
    done.current = true;
    performance.mark('quorl:rendered:' + name);
  }, [ready, name]);
}
