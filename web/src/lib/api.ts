// Requests to the daemon. Every call goes through the page's fetch, which the
// sign-in guard wraps; a daemon that cannot be reached gives status 0.
import { t } from './i18n';

export type Answer<T> = { ok: boolean; status: number; data?: T; text: string };

// Areas of the daemon that are not built yet answer 501. A route that did so
// once is not asked again for the page's life: what it would feed stays empty,
// without a failed request (and a console error) on every reload.
// The route's own answer is kept, so that a screen can still say why.
const absent = new Map<string, string>();
const routeOf = (url: string) => url.split('?')[0];

export function isAbsent(url: string): boolean {
  return absent.has(routeOf(url));
}

export async function request<T = unknown>(method: string, url: string, body?: unknown): Promise<Answer<T>> {
  if (method === 'GET' && isAbsent(url)) return { ok: false, status: 501, text: absent.get(routeOf(url)) ?? '' };
  let res: Response;
  try {
    res = await fetch(url, {
      method,
      cache: 'no-store',
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    return { ok: false, status: 0, text: e instanceof Error ? e.message : String(e) };
  }
  const text = await res.text().catch(() => '');
  if (res.status === 501 && method === 'GET') absent.set(routeOf(url), text);
  let data: T | undefined;
  if ((res.headers.get('Content-Type') ?? '').includes('json')) {
    try {
      data = JSON.parse(text) as T;
    } catch {
      data = undefined;
    }
  }
  return { ok: res.ok, status: res.status, data, text };
}

export const getJSON = <T,>(url: string) => request<T>('GET', url);
export const postJSON = <T,>(url: string, body: unknown = {}) => request<T>('POST', url, body);

// postAuth posts to a sign-in route: the error text is the JSON answer's
// "error" member, else the answer's text, trimmed; no answer is status 0.
export async function postAuth(url: string, body: unknown): Promise<{ status: number; error: string }> {
  const a = await request<{ error?: string }>('POST', url, body);
  if (a.status === 0) return { status: 0, error: t('api.noAnswer') };
  if (a.ok) return { status: a.status, error: '' };
  const err = typeof a.data?.error === 'string' ? a.data.error : a.text;
  return { status: a.status, error: err.trim() };
}

export function stackPath(name: string, suffix = ''): string {
  return '/api/stacks/' + encodeURIComponent(name) + (suffix ? '/' + suffix : '');
}
