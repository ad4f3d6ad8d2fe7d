// The .env text as the daemon reads it: one line per variable, blank lines
// and lines starting with "#" skipped, the name before the first "=" and
// both trimmed. One pair of matching quotes around a value is removed and,
// inside double quotes, \" is a double quote. The page writes values so that
// this reading gives them back unchanged.

export function envValue(raw: string): string {
  if (raw.length >= 2 && (raw[0] === '"' || raw[0] === "'") && raw[raw.length - 1] === raw[0]) {
    const inner = raw.slice(1, -1);
    return raw[0] === "'" ? inner : inner.replace(/\\"/g, '"');
  }
  return raw;
}

// The daemon trims Unicode white space; JavaScript's trim does the same.
export function readEnv(text: string | undefined): Map<string, string> {
  const m = new Map<string, string>();
  for (const raw of (text ?? '').split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) continue;
    m.set(line.slice(0, eq).trim(), envValue(line.slice(eq + 1).trim()));
  }
  return m;
}

// A value cannot span lines: the file holds one variable per line.
export function hasLineBreak(value: string): boolean {
  return /[\r\n]/.test(value);
}

// The value as a line of .env holds it: in double quotes (inner double
// quotes escaped) when it holds white space, "#" or a quote, else bare.
export function envLiteral(value: string): string {
  if (!/[\s#"']/.test(value)) return value;
  return '"' + value.replace(/"/g, '\\"') + '"';
}

// setEnvValue gives the text with the variable set: the first line that is
// not a comment and names the variable is replaced, else a line is added at
// the end. A value with a line break is refused (null).
export function setEnvValue(text: string, name: string, value: string): string | null {
  if (hasLineBreak(value)) return null;
  const line = `${name}=${envLiteral(value)}`;
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i].trim();
    if (!l || l.startsWith('#')) continue;
    const eq = l.indexOf('=');
    if (eq > 0 && l.slice(0, eq).trim() === name) {
      lines[i] = line;
      return lines.join('\n');
    }
  }
  const rest = text.replace(/\s+$/, '');
  return (rest ? rest + '\n' : '') + line + '\n';
}
