// The volumes screen's data: the engine's volumes, the create request for a
// local, NFS or SMB volume, and the engines a volume can be made on.

export type Volume = {
  name: string;
  driver: string;
  kind?: string;
  anonymous?: boolean;
  mountpoint?: string;
  options?: Record<string, string>;
  createdAt?: string;
  usedBy?: string[];
};

export type EngineInfo = { name: string; default?: boolean; available?: boolean; enabled?: boolean; reason?: string };
export type Engines = { default?: string; engines?: EngineInfo[] };

// usableEngines: the enabled and available engines, the default one first.
export function usableEngines(e: Engines | undefined): string[] {
  const names = (e?.engines ?? []).filter((x) => x.enabled && x.available).map((x) => x.name);
  const def = e?.default;
  return def && names.includes(def) ? [def, ...names.filter((n) => n !== def)] : names;
}

// splitVolumes: named volumes by name, and the anonymous ones apart.
export function splitVolumes(list: readonly Volume[]): { named: Volume[]; anonymous: Volume[] } {
  const byName = (a: Volume, b: Volume) => a.name.localeCompare(b.name);
  return {
    named: list.filter((v) => !v.anonymous).sort(byName),
    anonymous: list.filter((v) => v.anonymous).sort(byName),
  };
}

export type VolumeKind = 'local' | 'nfs' | 'smb';
export type VolumeForm = { name: string; kind: VolumeKind; server: string; path: string; readOnly: boolean; user: string; password: string };

export const emptyVolume: VolumeForm = { name: '', kind: 'local', server: '', path: '', readOnly: false, user: '', password: '' };

// volumeBody gives the create request, or the key of the refusal: a local
// volume needs a name, NFS a server and an export path, SMB a server and a
// share (sent as the path).
export function volumeBody(f: VolumeForm): { body: Record<string, unknown> } | { refusal: string } {
  const name = f.name.trim();
  if (!name) return { refusal: 'volumes.needName' };
  if (f.kind === 'local') return { body: { name } };
  const server = f.server.trim();
  const path = f.path.trim();
  if (f.kind === 'nfs') {
    if (!server || !path) return { refusal: 'volumes.nfsNeeds' };
    return { body: { name, kind: 'nfs', server, path, readOnly: f.readOnly } };
  }
  if (!server || !path.replace(/^\/+|\/+$/g, '')) return { refusal: 'volumes.smbNeeds' };
  const body: Record<string, unknown> = { name, kind: 'smb', server, path, readOnly: f.readOnly };
  if (f.user.trim()) body.user = f.user.trim();
  if (f.password) body.password = f.password;
  return { body };
}

export function volumesURL(engine: string, rest = ''): string {
  return '/api/volumes' + rest + (engine ? '?engine=' + encodeURIComponent(engine) : '');
}

export function deleteURL(name: string, engine: string, force: boolean): string {
  const q: string[] = [];
  if (force) q.push('force=true');
  if (engine) q.push('engine=' + encodeURIComponent(engine));
  return '/api/volumes/' + encodeURIComponent(name) + (q.length ? '?' + q.join('&') : '');
}
