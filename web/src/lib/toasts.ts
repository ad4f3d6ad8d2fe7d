// Toasts: short messages in a corner, removed after their time-out (7 s for
// an error, 4 s otherwise) or when dismissed.
export type ToastKind = 'info' | 'success' | 'error';
export type Toast = { id: number; message: string; kind: ToastKind; actionLabel?: string; action?: () => void };

type Listener = (list: Toast[]) => void;
let list: Toast[] = [];
let nextId = 1;
const listeners = new Set<Listener>();

function emit() {
  for (const l of listeners) l(list);
}

export function toast(
  message: string,
  kind: ToastKind = 'info',
  opts: { timeout?: number; actionLabel?: string; action?: () => void } = {},
): number {
  const id = nextId++;
  list = [...list, { id, message, kind, actionLabel: opts.actionLabel, action: opts.action }];
  emit();
  setTimeout(() => dismiss(id), opts.timeout ?? (kind === 'error' ? 7000 : 4000));
  return id;
}

export function dismiss(id: number) {
  const next = list.filter((x) => x.id !== id);
  if (next.length !== list.length) {
    list = next;
    emit();
  }
}

export function subscribeToasts(l: Listener): () => void {
  listeners.add(l);
  l(list);
  return () => listeners.delete(l);
}
