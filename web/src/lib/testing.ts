// Test helper: installs a language's compiled catalogues, as the page would.
import { resolve } from 'node:path';
import { CATALOGS, compileMessage, readCatalog } from '../../tools/messages';
import { setMessages } from './i18n';

export function useLanguage(lang: 'en' | 'fr' = 'en'): void {
  const root = resolve(import.meta.dirname, '../..');
  const all: Record<string, ReturnType<typeof compileMessage>> = {};
  for (const c of CATALOGS) {
    for (const [k, v] of Object.entries(readCatalog(root, lang, c))) all[k] = compileMessage(v);
  }
  setMessages(all, lang);
}
