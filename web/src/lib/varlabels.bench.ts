// Label work of the code editor on a 3,000-line compose file: the first
// pass over every line, and one keystroke (the changed line scanned again,
// the visible lines read from the cache).
import { bench, describe } from 'vitest';
import { labelFor, LineRefs } from './varlabels';

const lines = ['services:'];
for (let i = 0; lines.length < 3000; i++) lines.push(`  s${i}:`, `    image: \${IMG_${i % 50}:-busybox}:\${TAG:-1}`, `    command: ["sleep", "\${T:-1}"]`);
const env = new Map([['TAG', '2'], ['IMG_3', 'alpine']]);
const visible = lines.slice(1200, 1260);

function label(refs: LineRefs, text: string[]): number {
  let n = 0;
  for (const l of text) for (const r of refs.get(l)) n += labelFor(r, env).kind.length;
  return n;
}

describe('labels of a 3,000-line compose', () => {
  bench('every line, nothing cached', () => {
    label(new LineRefs(), lines);
  });
  const warm = new LineRefs();
  label(warm, visible);
  let k = 0;
  bench('one keystroke: the changed line and the visible ones', () => {
    const typed = [...visible];
    typed[30] = `    image: \${IMG_${k++}:-busybox}x`;
    label(warm, typed);
  });
});
