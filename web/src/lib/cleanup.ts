// The storage clean-up panel's data: the engine's disk rows and prune
// choices, and the left-over app-data folders.
export type DiskRow = {
  type: string;
  total: number;
  active: number;
  size: string;
  reclaimable: string;
  rawReclaimable: number;
  note?: string;
};
export type PruneFlags = {
  containers: boolean;
  images: boolean;
  allImages: boolean;
  volumes: boolean;
  networks: boolean;
  build: boolean;
};
export type DiskUsage = { capabilities: PruneFlags; engine: string; rows: DiskRow[] };
export type PruneReport = { reclaimed: string; output: string };
export type LeftoverFolder = { path: string; bytes: number; more?: boolean };
export type Leftovers = { folders: LeftoverFolder[]; unchecked?: string[] };

export const PRUNE_KINDS: (keyof PruneFlags)[] = ['containers', 'images', 'allImages', 'volumes', 'networks', 'build'];

// The clean-up boxes the engine offers, in their fixed order.
export function offeredKinds(caps: PruneFlags | undefined): (keyof PruneFlags)[] {
  return caps ? PRUNE_KINDS.filter((k) => caps[k]) : [];
}

// The prune request: only offered kinds that are ticked.
export function pruneBody(engine: string, caps: PruneFlags, ticked: Partial<PruneFlags>): PruneFlags & { engine: string } {
  const body = { engine } as PruneFlags & { engine: string };
  for (const k of PRUNE_KINDS) body[k] = Boolean(caps[k] && ticked[k]);
  return body;
}

export function anyTicked(body: PruneFlags): boolean {
  return PRUNE_KINDS.some((k) => body[k]);
}

// A byte count in decimal units ("1.5 MB").
export function humanSize(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  const units = ['kB', 'MB', 'GB', 'TB', 'PB'];
  let n = bytes / 1000;
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i++;
  }
  return `${n.toFixed(1)} ${units[i]}`;
}
