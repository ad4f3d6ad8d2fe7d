import { describe, expect, it } from 'vitest';
import { COMMON_COUNT, strength } from './strength';

describe('strength', () => {
  it('keeps a list of 92 common passwords', () => {
    expect(COMMON_COUNT).toBe(92);
  });

  const rows: [string, number | null, string | undefined][] = [
    ['', null, undefined],
    ['Password123!', 1, 'strength.common'], // common after symbols and trailing digits go
    ['LetMeIn', 1, 'strength.common'],
    ['freebsd2024', 1, 'strength.common'],
    ['aaaa1111', 1, 'strength.runs'], // two distinct characters
    ['dcba', 1, 'strength.runs'], // a run backwards
    ['lkjhgfdsa', 1, 'strength.runs'], // keyboard row backwards
    ['xyzxyzxyz', 1, 'strength.runs'], // one text repeated
    ['Tr7#q', 1, 'strength.short'],
    ['kdjfhgwpz', 2, 'strength.longer'], // nine lower-case letters
    ['kdjfhgwpzmtr', 3, undefined], // twelve lower-case letters, one class
    ['kDj7hGw2zM', 3, undefined], // ten characters, three classes
    ['kdjfhgwpzmtrvbnq', 4, undefined], // sixteen lower-case letters
    ['plume garden', 4, undefined], // twelve characters: the blank is a class of its own
    ['ab cd ef ghi', 4, undefined],
  ];
  it.each(rows)('%j', (pw, level, reason) => {
    const s = strength(pw);
    if (level === null) {
      expect(s).toBeNull();
      return;
    }
    expect(s?.level).toBe(level);
    expect(s?.reason).toBe(reason);
  });
});
