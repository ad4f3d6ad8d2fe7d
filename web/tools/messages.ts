// Message catalogues: the source files locales/<lang>/<catalog>.json map a key
// to a text in which {0}, {1}... are arguments and <0>...</0> are rich-text
// slots that a screen fills (a link, a code span). At build time each text is
// compiled into parts so the page never parses messages:
//   a plain text stays a string; otherwise a list of strings, argument
//   numbers, and [slot, parts] pairs.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Plugin } from 'vite';

export type Part = string | number | [number, Part[]];
export type Compiled = string | Part[];

export const LANGUAGES = ['en', 'fr'] as const;
export const CATALOGS = ['main', 'helpers'] as const;

const TOKEN = /\{(\d+)\}|<(\d+)>|<\/(\d+)>/g;

// compileMessage turns one source text into its compiled form; it throws on
// an unbalanced or nested slot, so a broken catalogue fails the build.
export function compileMessage(text: string): Compiled {
  const root: Part[] = [];
  const stack: { slot: number; parts: Part[] }[] = [];
  let parts = root;
  let last = 0;
  for (const m of text.matchAll(TOKEN)) {
    if (m.index! > last) parts.push(text.slice(last, m.index));
    last = m.index! + m[0].length;
    if (m[1] !== undefined) {
      parts.push(Number(m[1]));
    } else if (m[2] !== undefined) {
      if (stack.length) throw new Error(`nested slot in ${JSON.stringify(text)}`);
      const inner: Part[] = [];
      parts.push([Number(m[2]), inner]);
      stack.push({ slot: Number(m[2]), parts });
      parts = inner;
    } else {
      const open = stack.pop();
      if (!open || open.slot !== Number(m[3])) throw new Error(`unbalanced slot in ${JSON.stringify(text)}`);
      parts = open.parts;
    }
  }
  if (stack.length) throw new Error(`unclosed slot in ${JSON.stringify(text)}`);
  if (last < text.length) parts.push(text.slice(last));
  if (root.length === 0) return '';
  if (root.length === 1 && typeof root[0] === 'string') return root[0];
  return root;
}

// signature lists the arguments and slots a text uses, for comparing languages.
export function signature(text: string): string {
  const args = new Set<string>();
  for (const m of text.matchAll(TOKEN)) {
    if (m[1] !== undefined) args.add(`{${m[1]}}`);
    if (m[2] !== undefined) args.add(`<${m[2]}>`);
  }
  return [...args].sort().join(' ');
}

export function readCatalog(root: string, lang: string, catalog: string): Record<string, string> {
  return JSON.parse(readFileSync(resolve(root, 'locales', lang, `${catalog}.json`), 'utf8'));
}

const PREFIX = 'virtual:quorl-messages/';
const RESOLVED = '\0quorl-messages:';

// The Vite plugin: "virtual:quorl-messages/<catalog>/<lang>" is a module whose
// default export is the compiled catalogue; each becomes a chunk of its own
// named "<catalog>.0.<lang>.compiled-<hash>.js" (see chunkName).
export function messagesPlugin(root: string): Plugin {
  return {
    name: 'quorl-messages',
    resolveId(id) {
      if (id.startsWith(PREFIX)) return RESOLVED + id.slice(PREFIX.length).replace('/', ':');
      return null;
    },
    load(id) {
      if (!id.startsWith(RESOLVED)) return null;
      const [catalog, lang] = id.slice(RESOLVED.length).split(':');
      const file = resolve(root, 'locales', lang, `${catalog}.json`);
      this.addWatchFile(file);
      const source = readCatalog(root, lang, catalog);
      const compiled: Record<string, Compiled> = {};
      for (const [key, text] of Object.entries(source)) compiled[key] = compileMessage(text);
      return `export default ${JSON.stringify(compiled)};`;
    },
  };
}

// chunkName gives the file name of a catalogue chunk, or null for other chunks.
export function chunkName(facadeModuleId: string | null): string | null {
  if (!facadeModuleId?.startsWith(RESOLVED)) return null;
  const [catalog, lang] = facadeModuleId.slice(RESOLVED.length).split(':');
  return `assets/${catalog}.0.${lang}.compiled-[hash].js`;
}
