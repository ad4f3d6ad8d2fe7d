// A signed-in browser as the account tab names it, from its User-Agent:
// "Firefox on Linux", or "Unknown browser".
import { t } from './i18n';

const BROWSERS: [RegExp, string][] = [
  [/\bEdg(e|A|iOS)?\//, 'Edge'],
  [/\b(Firefox|FxiOS)\//, 'Firefox'],
  [/(Chrome|CriOS)\//, 'Chrome'],
  [/\bSafari\//, 'Safari'],
];

// Android says Linux too, so it is asked first.
const SYSTEMS: [RegExp, string][] = [
  [/\bAndroid\b/, 'Android'],
  [/\bWindows\b/, 'Windows'],
  [/\bFreeBSD\b/, 'FreeBSD'],
  [/\bLinux\b/, 'Linux'],
];

export function browserLabel(ua: string): string {
  const browser = BROWSERS.find(([re]) => re.test(ua))?.[1];
  if (!browser) return t('settings.account.unknownBrowser');
  const system = SYSTEMS.find(([re]) => re.test(ua))?.[1];
  return system ? t('settings.account.browserOn', browser, system) : browser;
}

// How long ago a time was, in minutes under an hour, else in hours.
export function lastUsed(at: string, now: Date = new Date()): string {
  const then = new Date(at).getTime();
  if (Number.isNaN(then)) return at;
  const minutes = Math.max(0, Math.floor((now.getTime() - then) / 60000));
  if (minutes < 1) return t('settings.account.justNow');
  if (minutes < 60) return t('settings.account.minutesAgo', minutes);
  return t('settings.account.hoursAgo', Math.floor(minutes / 60));
}
