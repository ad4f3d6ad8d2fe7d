// Text of the log viewer: keeping the last lines, finding, and colour spans.

export function keepLast(text: string, max: number): string[] {
  const lines = text.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines.length > max ? lines.slice(lines.length - max) : lines;
}

export type Range = [number, number]; // start and end, in the line's visible text

const ANSI = /\x1b\[([0-9;?]*)([ -/]*[@-~])/g;

function visible(line: string): string {
  return line.replace(ANSI, '');
}

// findLines finds the query in every line's visible text; an invalid regular
// expression finds nothing.
export function findLines(lines: string[], query: string, opts: { caseSensitive: boolean; regex: boolean }) {
  const byIndex = new Map<number, Range[]>();
  const out: { line: string; index: number; ranges: Range[] }[] = [];
  let count = 0;
  if (!query) return { lines: out, byIndex, count };
  let re: RegExp | null = null;
  try {
    const source = opts.regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    re = new RegExp(source, opts.caseSensitive ? 'g' : 'gi');
  } catch {
    return { lines: out, byIndex, count };
  }
  lines.forEach((line, index) => {
    const v = visible(line);
    const ranges: Range[] = [];
    re!.lastIndex = 0;
    for (let m = re!.exec(v); m; m = re!.exec(v)) {
      if (m[0].length === 0) {
        re!.lastIndex++;
        continue;
      }
      ranges.push([m.index, m.index + m[0].length]);
    }
    if (ranges.length) {
      count += ranges.length;
      byIndex.set(index, ranges);
      out.push({ line, index, ranges });
    }
  });
  return { lines: out, byIndex, count };
}

export type Span = { text: string; cls: string; mark: boolean };

const COLORS = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];

// ansiSpans splits a line into spans of one colour and one highlight state.
export function ansiSpans(line: string, marks: Range[]): Span[] {
  const spans: Span[] = [];
  let cls = '';
  let pos = 0; // position in the visible text
  let last = 0;
  const push = (text: string) => {
    let start = pos;
    let rest = text;
    while (rest) {
      const inMark = marks.find(([a, b]) => start >= a && start < b);
      const nextEdge = inMark
        ? inMark[1]
        : Math.min(...marks.map(([a]) => a).filter((a) => a > start), start + rest.length);
      const n = Math.max(1, Math.min(rest.length, nextEdge - start));
      spans.push({ text: rest.slice(0, n), cls, mark: !!inMark });
      rest = rest.slice(n);
      start += n;
    }
    pos = start;
  };
  ANSI.lastIndex = 0;
  for (let m = ANSI.exec(line); m; m = ANSI.exec(line)) {
    if (m.index > last) push(line.slice(last, m.index));
    last = m.index + m[0].length;
    if (m[2] !== 'm') continue;
    for (const code of (m[1] || '0').split(';').map(Number)) {
      if (code === 0 || code === 39) cls = '';
      else if (code >= 30 && code <= 37) cls = 'ansi-' + COLORS[code - 30];
      else if (code >= 90 && code <= 97) cls = 'ansi-' + COLORS[code - 90];
    }
  }
  if (last < line.length) push(line.slice(last));
  return spans;
}
