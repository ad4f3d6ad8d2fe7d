// The sign-in guard around fetch: a 401 from the daemon's API or catalog
// (not from the sign-in routes themselves, and not from another origin)
// means the session ended, and the sign-in overlay comes up. The answer is
// still handed to the caller.

export function endsSession(url: string, status: number, origin: string): boolean {
  if (status !== 401) return false;
  let u: URL;
  try {
    u = new URL(url, origin);
  } catch {
    return false;
  }
  if (u.origin !== origin) return false;
  const p = u.pathname;
  if (p.startsWith('/api/auth/')) return false;
  return p.startsWith('/api/') || p.startsWith('/catalog/');
}

type Fetch = typeof fetch;

export function guardFetch(inner: Fetch, origin: string, onSignedOut: () => void): Fetch {
  return async (input, init) => {
    const res = await inner(input, init);
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (endsSession(res.url || url, res.status, origin)) onSignedOut();
    return res;
  };
}
