import { describe, expect, it } from 'vitest';
import { ansiSpans, findLines, keepLast } from './logtext';

describe('log text', () => {
  it('keeps the last 3,000 lines', () => {
    const text = Array.from({ length: 3005 }, (_, i) => `l${i}`).join('\n') + '\n';
    const kept = keepLast(text, 3000);
    expect(kept).toHaveLength(3000);
    expect(kept[0]).toBe('l5');
  });
  it('finds plain text, ignoring case by default, and regular expressions', () => {
    const lines = ['Error: x', 'ok', 'error again', '\x1b[31mERROR\x1b[0m'];
    expect(findLines(lines, 'error', { caseSensitive: false, regex: false }).count).toBe(3);
    expect(findLines(lines, 'error', { caseSensitive: true, regex: false }).count).toBe(1);
    expect(findLines(lines, '^(ok|error)', { caseSensitive: true, regex: true }).lines.map((l) => l.index)).toEqual([1, 2]);
    expect(findLines(lines, '(', { caseSensitive: false, regex: true }).count).toBe(0); // invalid: nothing
    expect(findLines(lines, 'a.b', { caseSensitive: false, regex: false }).count).toBe(0); // the dot is literal
  });
  it('colours and marks spans', () => {
    const spans = ansiSpans('\x1b[32mgo\x1b[0m find me', [[3, 7]]);
    expect(spans.map((s) => [s.text, s.cls, s.mark])).toEqual([
      ['go', 'ansi-green', false],
      [' ', '', false],
      ['find', '', true],
      [' me', '', false],
    ]);
  });
});
