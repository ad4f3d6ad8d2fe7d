import type { ComponentType, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';

const screenSpinner = () => (
  <section class="screen empty-state">
    <div class="spinner" aria-hidden="true" />
  </section>
);

// lazyScreen: a screen (or a part of one) whose code loads as a chunk of its
// own the first time it is shown; a spinner stands in meanwhile.
export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>, placeholder: () => JSX.Element = screenSpinner): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;
  return function Lazy(props: P) {
    const [, ready] = useState(0);
    useEffect(() => {
      if (loaded) return;
      // A chunk that failed to load (a daemon updated under the page) is
      // asked for again the next time the screen is shown.
      pending ??= load().then(
        (c) => {
          loaded = c;
        },
        () => {
          pending = null;
        },
      );
      let live = true;
      void pending.then(() => live && ready((n) => n + 1));
      return () => {
        live = false;
      };
    }, []);
    const C = loaded;
    if (C) return <C {...props} />;
    return placeholder();
  };
}
