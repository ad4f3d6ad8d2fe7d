// Password strength, as the first-account form and the account settings show
// it: a level from 1 (weak) to 4 (strong) and the key of the reason.

// Widely used passwords, plus words anyone would try against this system.
const COMMON = new Set(
  (
    'password password1 passw0rd 123456 1234567 12345678 123456789 1234567890 12345 1234 111111 ' +
    '000000 123123 654321 666666 121212 112233 123321 qwerty qwertyuiop qwerty123 azerty asdfgh ' +
    'zxcvbn abc123 abcdef iloveyou letmein welcome welcome1 admin administrator root toor login ' +
    'master hello monkey dragon shadow sunshine princess football baseball soccer superman ' +
    'batman trustno1 starwars whatever freedom secret secret1 changeme default guest test ' +
    'access michael charlie jordan jennifer ashley hunter buster tigger killer ' +
    'pepper summer winter flower cookie cheese computer internet mustang harley ninja ' +
    'love bonjour soleil motdepasse azertyuiop qazwsx zaq12wsx 1q2w3e4r 1qaz2wsx ' +
    'quorl quorld dovuva homelab freebsd'
  ).split(' '),
);

export const COMMON_COUNT = COMMON.size;

const RUNS = ['abcdefghijklmnopqrstuvwxyz', '0123456789', 'qwertyuiop', 'asdfghjkl', 'zxcvbnm'];

export type Strength = { level: 1 | 2 | 3 | 4; label: string; reason?: string };

function isCommon(lower: string): boolean {
  if (COMMON.has(lower)) return true;
  const alnum = lower.replace(/[^\p{L}\p{N}]/gu, '');
  if (COMMON.has(alnum)) return true;
  return COMMON.has(alnum.replace(/\d+$/, ''));
}

function isRunOrRepeat(lower: string): boolean {
  if (lower.length < 4) return false;
  const chars = [...lower];
  if (new Set(chars).size <= 2) return true;
  for (let n = 1; n <= chars.length / 2; n++) {
    if (chars.length % n !== 0) continue;
    const unit = chars.slice(0, n).join('');
    if (unit.repeat(chars.length / n) === lower) return true;
  }
  const backwards = chars.reverse().join('');
  return RUNS.some((r) => r.includes(lower) || r.includes(backwards));
}

// strength judges a password; null for an empty one (no meter).
export function strength(password: string): Strength | null {
  if (password === '') return null;
  const lower = password.toLowerCase();
  const length = [...password].length;
  if (isCommon(lower)) return { level: 1, label: 'strength.weak', reason: 'strength.common' };
  if (isRunOrRepeat(lower)) return { level: 1, label: 'strength.weak', reason: 'strength.runs' };
  if (length < 8) return { level: 1, label: 'strength.weak', reason: 'strength.short' };
  let classes = 0;
  if (/\p{Ll}/u.test(password)) classes++;
  if (/\p{Lu}/u.test(password)) classes++;
  if (/\p{N}/u.test(password)) classes++;
  if (/[^\p{Ll}\p{Lu}\p{N}]/u.test(password)) classes++;
  const words = password.split(/\s+/).filter(Boolean).length;
  if (length >= 16 || (length >= 12 && (classes >= 2 || words >= 3))) {
    return { level: 4, label: 'strength.strong' };
  }
  if (length >= 12 || (length >= 10 && classes >= 3)) return { level: 3, label: 'strength.good' };
  return { level: 2, label: 'strength.fair', reason: 'strength.longer' };
}
