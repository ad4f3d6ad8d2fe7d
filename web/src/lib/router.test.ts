import { describe, expect, it } from 'vitest';
import { fragmentFor, parseFragment, effectiveTab, historyMode } from './router';

describe('routes', () => {
  const rows: [string, object][] = [
    ['', { screen: 'stacks' }],
    ['#/stacks', { screen: 'stacks' }],
    ['#/nowhere', { screen: 'stacks' }],
    ['#/stacks/web%20app', { screen: 'stacks', stack: 'web app' }],
    ['#/stacks/db/compose', { screen: 'stacks', stack: 'db', tab: 'compose' }],
    ['#/stacks/db/env', { screen: 'stacks', stack: 'db', tab: 'env' }],
    ['#/stacks/db/other', { screen: 'stacks', stack: 'db' }],
    ['#/store', { screen: 'store' }],
    ['#/volumes', { screen: 'volumes' }],
    ['#/settings/plugins', { screen: 'settings', settingsTab: 'extensions' }],
    ['#/settings/account', { screen: 'settings', settingsTab: 'account' }],
    ['#/settings/whatever', { screen: 'settings', settingsTab: 'storage' }],
    ['#/settings', { screen: 'settings', settingsTab: 'storage' }],
    ['#/setup', { screen: 'stacks', setup: true }],
  ];
  it.each(rows)('%s', (hash, want) => {
    expect(parseFragment(hash)).toEqual(want);
  });

  it('writes fragments back, encoded, without the default tab', () => {
    expect(fragmentFor({ screen: 'stacks', stack: 'web app', tab: 'services' })).toBe('#/stacks/web%20app');
    expect(fragmentFor({ screen: 'stacks', stack: 'db', tab: 'env' })).toBe('#/stacks/db/env');
    expect(fragmentFor({ screen: 'stacks', stack: 'new', tab: 'compose' }, true)).toBe('#/stacks/new');
    expect(fragmentFor({ screen: 'settings', settingsTab: 'names' })).toBe('#/settings/names');
  });

  it('opens makejail only for a stack with a director file', () => {
    expect(effectiveTab('makejail', false)).toBe('services');
    expect(effectiveTab('makejail', true)).toBe('makejail');
    expect(effectiveTab(undefined, true)).toBe('services');
  });

  it('replaces history for a tab change on the same stack', () => {
    expect(historyMode({ screen: 'stacks', stack: 'a' }, { screen: 'stacks', stack: 'a', tab: 'env' }, false)).toBe('replace');
    expect(historyMode({ screen: 'stacks', stack: 'a' }, { screen: 'stacks', stack: 'b' }, false)).toBe('push');
  });
});
