import { describe, expect, it } from 'vitest';
import { anyTicked, humanSize, offeredKinds, pruneBody, type PruneFlags } from './cleanup';

const none: PruneFlags = { containers: false, images: false, allImages: false, volumes: false, networks: false, build: false };

describe('clean-up choices', () => {
  it('offers only what the engine can prune, in order', () => {
    expect(offeredKinds({ ...none, volumes: true, containers: true })).toEqual(['containers', 'volumes']);
    expect(offeredKinds(undefined)).toEqual([]);
  });
  it('sends only ticked kinds the engine offers', () => {
    const body = pruneBody('podman', { ...none, images: true }, { images: true, volumes: true });
    expect(body).toEqual({ ...none, engine: 'podman', images: true });
    expect(anyTicked(pruneBody('podman', none, { volumes: true }))).toBe(false);
  });
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1500, '1.5 kB'],
    [2_500_000_000, '2.5 GB'],
  ])('sizes %d as %s', (n, want) => expect(humanSize(n)).toBe(want));
});
