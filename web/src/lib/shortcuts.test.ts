import { describe, expect, it } from 'vitest';
import { Shortcuts } from './shortcuts';

describe('shortcuts', () => {
  it('goes with g and a second key within 1.5 s', () => {
    let now = 0;
    const s = new Shortcuts(() => now);
    expect(s.handle({ key: 'g' })).toBeNull();
    now = 1500;
    expect(s.handle({ key: 'v' })).toEqual({ kind: 'go', fragment: '#/volumes' });
    expect(s.handle({ key: 'g' })).toBeNull();
    now = 3001;
    expect(s.handle({ key: 's' })).toBeNull(); // expired; "s" alone does nothing
    expect(s.handle({ key: 'g' })).toBeNull();
    expect(s.handle({ key: ',' })).toEqual({ kind: 'go', fragment: '#/settings' });
  });
  it('ignores keys while typing or with modifiers', () => {
    const s = new Shortcuts(() => 0);
    expect(s.handle({ key: '?', target: { tagName: 'input' } })).toBeNull();
    expect(s.handle({ key: '?', target: { tagName: 'DIV', isContentEditable: true } })).toBeNull();
    expect(s.handle({ key: 'r', ctrlKey: true })).toBeNull();
    expect(s.handle({ key: '?' })).toEqual({ kind: 'help' });
    expect(s.handle({ key: '/' })).toEqual({ kind: 'search' });
  });
});
