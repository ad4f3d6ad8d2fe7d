// Host folders and remote folders as the screens share them: the folder
// browser's listing, the source text of an NFS or SMB folder and how it
// becomes an engine volume, and the folders of a folder set with their
// placeholders filled in.
import { request, type Answer } from './api';
import { answerMessage } from './ops';
import { t } from './i18n';

// GET /api/browse answers the nearest existing folder at or above the one
// asked for ("path") and the one asked for, cleaned ("requested").
export type Listing = { path: string; parent: string; entries: { name: string; isDir?: boolean }[]; requested: string };

// missingRest is what lies between the folder listed and the one asked for,
// without a leading "/": "" when the asked folder exists.
export function missingRest(l: Pick<Listing, 'path' | 'requested'>): string {
  if (!l.requested || l.requested === l.path) return '';
  const base = l.path.endsWith('/') ? l.path : l.path + '/';
  if (!l.requested.startsWith(base)) return '';
  return l.requested.slice(base.length).replace(/\/+$/, '');
}

export function joinPath(dir: string, name: string): string {
  if (!dir) return name;
  return (dir.endsWith('/') ? dir : dir + '/') + name.replace(/^\/+/, '');
}

export type RemoteKind = 'nfs' | 'smb';
export type RemoteFolder = { kind: RemoteKind; server: string; path: string; user?: string; password?: string };

const trimSlashes = (s: string) => s.trim().replace(/^\/+|\/+$/g, '');

// remoteSource is the folder as the daemon reads it: "nfs://server/path" or
// "smb://user@server/share", the user "guest" when none is given.
export function remoteSource(r: RemoteFolder): string {
  const server = r.server.trim();
  if (r.kind === 'nfs') return `nfs://${server}/${trimSlashes(r.path)}`;
  const user = (r.user ?? '').trim() || 'guest';
  return `smb://${user}@${server}/${trimSlashes(r.path)}`;
}

type Send = (method: string, url: string, body?: unknown) => Promise<Answer<unknown>>;

function failure(a: Answer<unknown>): string {
  return a.status === 0 ? t('api.noAnswer') : answerMessage(a.text, a.status);
}

// ensureRemote turns a remote folder into an engine volume and gives the
// volume's name. An SMB password is stored first; when that fails nothing
// else is asked.
export async function ensureRemote(
  r: RemoteFolder,
  where: { stack?: string; engine?: string } = {},
  send: Send = request,
): Promise<{ name: string; source: string } | { error: string }> {
  const source = remoteSource(r);
  if (r.kind === 'smb' && r.password) {
    const user = (r.user ?? '').trim() || 'guest';
    const a = await send('POST', '/api/volumes/smb-credentials', { server: r.server.trim(), user, password: r.password });
    if (!a.ok) return { error: failure(a) };
  }
  const q: string[] = [];
  if (where.stack) q.push('stack=' + encodeURIComponent(where.stack));
  if (where.engine) q.push('engine=' + encodeURIComponent(where.engine));
  const a = await send('POST', '/api/volumes/ensure' + (q.length ? '?' + q.join('&') : ''), { source });
  if (!a.ok) return { error: failure(a) };
  const name = (a.data as { name?: unknown } | undefined)?.name;
  if (typeof name !== 'string' || !name) return { error: failure({ ...a, text: a.text || 'no volume name' }) };
  return { name, source };
}

export type FolderSet = { id: string; name: string; folders: string[]; match?: string };

const PLACEHOLDER = /\{\{\s*(stack|appdata|base)\s*\}\}/g;

// expandFolder fills the placeholders of a folder-set folder: {{stack}} is
// the stack's name, {{appdata}} and {{base}} the storage base.
export function expandFolder(folder: string, stack: string, base: string): string {
  return folder.replace(PLACEHOLDER, (_, word: string) => (word === 'stack' ? stack : base || '/containers'));
}

export function setFolders(set: FolderSet, stack: string, base: string): string[] {
  return set.folders.map((f) => expandFolder(f.trim(), stack, base)).filter(Boolean);
}

const slug = (s: string) => s.toLowerCase().replace(/[^a-z0-9._-]+/g, '-');

// subfolderNames gives each folder of a set its own name under the mount
// point: its last element, or its last two joined by "-" when that is
// taken, or the last element with a number from 2.
export function subfolderNames(folders: string[]): string[] {
  const taken = new Set<string>();
  return folders.map((f) => {
    const parts = f.split('/').filter(Boolean);
    const last = slug(parts[parts.length - 1] ?? 'folder');
    let name = last;
    if (taken.has(name) && parts.length > 1) name = slug(parts[parts.length - 2]) + '-' + last;
    for (let n = 2; taken.has(name); n++) name = `${last}-${n}`;
    taken.add(name);
    return name;
  });
}
