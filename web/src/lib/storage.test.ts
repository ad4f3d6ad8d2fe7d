import { afterEach, describe, expect, it, vi } from 'vitest';
import { readDrawerTab, readJSON, readSize, isObject, writeKey } from './storage';

function fakeStorage(init: Record<string, string>) {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
  };
}

afterEach(() => vi.unstubAllGlobals());

describe('stored browser keys', () => {
  it('keeps sizes within their limits', () => {
    vi.stubGlobal('localStorage', fakeStorage({ 'quorl.drawerH': '9000', 'quorl.sidebarW': '50', bad: 'wide' }));
    expect(readSize('quorl.drawerH', 256, 120, 640)).toBe(640);
    expect(readSize('quorl.sidebarW', 288, 200, 640)).toBe(200);
    expect(readSize('bad', 288, 200, 640)).toBe(288);
    expect(readSize('absent', 256, 120, 640)).toBe(256);
  });
  it('reads an old "terminal" drawer tab as the output', () => {
    vi.stubGlobal('localStorage', fakeStorage({ 'quorl.drawerTab': 'terminal' }));
    expect(readDrawerTab()).toBe('output');
    writeKey('quorl.drawerTab', 'logs');
    expect(readDrawerTab()).toBe('logs');
  });
  it('uses the default when storage fails or holds the wrong shape', () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    });
    expect(readDrawerTab()).toBe('output');
    expect(() => writeKey('quorl.drawerTab', 'logs')).not.toThrow();
    vi.stubGlobal('localStorage', fakeStorage({ 'quorl.collapsedGroups': '[1,2]' }));
    expect(readJSON('quorl.collapsedGroups', {}, isObject)).toEqual({});
  });
});
