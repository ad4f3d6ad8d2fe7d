import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CATALOGS, compileMessage, LANGUAGES, readCatalog, signature } from './messages';

const root = resolve(import.meta.dirname, '..');

describe('message compiler', () => {
  it('compiles arguments and slots into parts', () => {
    expect(compileMessage('plain')).toBe('plain');
    expect(compileMessage('No stack named "{0}"')).toEqual(['No stack named "', 0, '"']);
    expect(compileMessage('As root: <0>cat {1}</0>.')).toEqual(['As root: ', [0, ['cat ', 1]], '.']);
  });
  it('refuses broken slots', () => {
    expect(() => compileMessage('<0>open')).toThrow();
    expect(() => compileMessage('close</0>')).toThrow();
    expect(() => compileMessage('<0><1>x</1></0>')).toThrow();
  });
});

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sourceFiles(p);
    return /\.tsx?$/.test(name) && !/\.test\.ts$/.test(name) && !name.endsWith('testing.ts') ? [p] : [];
  });
}

describe('catalogues', () => {
  const catalogs = Object.fromEntries(
    LANGUAGES.map((lang) => [lang, Object.fromEntries(CATALOGS.map((c) => [c, readCatalog(root, lang, c)]))]),
  );

  it.each(CATALOGS)('%s has the same keys, arguments and slots in every language', (c) => {
    const en = catalogs.en[c];
    for (const lang of LANGUAGES) {
      const other = catalogs[lang][c];
      expect(Object.keys(other).sort(), lang).toEqual(Object.keys(en).sort());
      for (const [key, text] of Object.entries(en)) {
        expect(signature(other[key]), `${lang} ${key}`).toBe(signature(text));
        expect(other[key].trim(), `${lang} ${key} is empty`).not.toBe('');
        compileMessage(other[key]);
      }
    }
  });

  it('keeps every key in one catalogue only', () => {
    const main = Object.keys(catalogs.en.main);
    const helpers = new Set(Object.keys(catalogs.en.helpers));
    expect(main.filter((k) => helpers.has(k))).toEqual([]);
  });

  it('has every key the code asks for', () => {
    const known = new Set([...Object.keys(catalogs.en.main), ...Object.keys(catalogs.en.helpers)]);
    const missing: string[] = [];
    for (const file of sourceFiles(join(root, 'src'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\b(?:t|rich)\('([\w.]+)'/g)) {
        if (!m[1].endsWith('.') && !known.has(m[1])) missing.push(`${file}: ${m[1]}`);
      }
      for (const m of text.matchAll(/'((?:nav|shortcuts|stack|drawer|strength|filter|group|status|container)\.[a-zA-Z]+)'/g)) {
        if (!known.has(m[1])) missing.push(`${file}: ${m[1]}`);
      }
    }
    for (const prefix of ['filter.', 'group.']) {
      for (const k of prefix === 'filter.' ? ['all', 'running', 'stopped', 'problem', 'updates'] : ['groups', 'engine', 'app', 'network', 'status', 'flat']) {
        if (!known.has(prefix + k)) missing.push(prefix + k);
      }
    }
    expect(missing).toEqual([]);
  });
});
