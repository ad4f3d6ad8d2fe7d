import { beforeAll, describe, expect, it } from 'vitest';
import { useLanguage } from '../../lib/testing';
import { policyLabel } from './Policies';

describe('policyLabel', () => {
  beforeAll(() => useLanguage('en'));
  it.each([
    ['unless-stopped', true, 'Restart unless stopped'],
    ['always', true, 'Always restart'],
    ['no', false, "Don't start at boot"],
    ['on-failure', false, 'Restart after a crash'],
    ['weird', true, 'weird'],
  ])('%s (on exit: %s) reads "%s"', (policy, onExit, want) => expect(policyLabel(policy, onExit)).toBe(want));
});
