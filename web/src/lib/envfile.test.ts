import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { readEnv, setEnvValue } from './envfile';

// The daemon's reader is tested against the same table.
const cases = JSON.parse(readFileSync(new URL('../../../tests/fixtures/env-lines.json', import.meta.url), 'utf8')) as {
  text: string;
  want: Record<string, string>;
}[];

describe('reading .env', () => {
  it.each(cases)('%j', ({ text, want }) => {
    expect(Object.fromEntries(readEnv(text))).toEqual(want);
  });
});

describe('setting a value', () => {
  it.each([
    ['A=1\n', 'A', 'a b', 'A="a b"\n'],
    ['A=1\n', 'A', 'bare', 'A=bare\n'],
    ['A=1\n', 'A', 'say "hi"', 'A="say \\"hi\\""\n'],
    ['A=1\n', 'A', "it's", 'A="it\'s"\n'],
    ['A=1\n', 'A', 'x#y', 'A="x#y"\n'],
    ['A=1\n', 'A', '', 'A=\n'],
    ['# A=old\nB=2\n', 'A', 'new', '# A=old\nB=2\nA=new\n'],
    ['# A=old\n A = 1 \nA=2\n', 'A', 'v', '# A=old\nA=v\nA=2\n'],
    ['B=2\n\n\n  ', 'A', 'v', 'B=2\nA=v\n'],
    ['', 'A', 'v', 'A=v\n'],
  ])('%j: %s=%j', (text, name, value, want) => {
    expect(setEnvValue(text, name, value)).toBe(want);
  });

  it('refuses a line break', () => {
    expect(setEnvValue('A=1\n', 'A', 'a\nb')).toBeNull();
    expect(setEnvValue('A=1\n', 'A', 'a\rb')).toBeNull();
  });

  // Whatever is written reads back as the same value.
  it.each(['a b', 'say "hi"', "it's", 'x\\', 'x\\"y z', '"quoted"', "'s'", ' lead', 'tab\there', '#'])('round-trips %j', (v) => {
    const text = setEnvValue('X=0\n', 'A', v)!;
    expect(readEnv(text).get('A')).toBe(v);
  });
});
