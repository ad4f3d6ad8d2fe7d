// The code editor of the stack page's file tabs, loaded only when such a tab
// opens. Every ${...} reference gets a label after its closing brace with
// what the .env gives it; a click on the label edits the value.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { yaml } from '@codemirror/lang-yaml';
import { HighlightStyle, indentUnit, syntaxHighlighting } from '@codemirror/language';
import { tags } from '@lezer/highlight';
import { EditorState, RangeSetBuilder, StateEffect, StateField, type Extension } from '@codemirror/state';
import {
  Decoration,
  drawSelection,
  EditorView,
  highlightActiveLine,
  keymap,
  lineNumbers,
  ViewPlugin,
  WidgetType,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { labelFor, LineRefs, shownValue, type Label } from '../../lib/varlabels';

const setEnv = StateEffect.define<Map<string, string>>();
const envField = StateField.define<Map<string, string>>({
  create: () => new Map(),
  update(v, tr) {
    for (const e of tr.effects) if (e.is(setEnv)) return e.value;
    return v;
  },
});

export function labelText(name: string, l: Label): string {
  switch (l.kind) {
    case 'value':
      return '= ' + shownValue(name, l.value ?? '');
    case 'empty':
      return t('sp.vars.empty');
    case 'default':
      return l.value !== undefined ? t('sp.vars.default', shownValue(name, l.value)) : t('sp.vars.defaultNone');
    case 'unset':
      return t('sp.vars.unset');
  }
}

export function labelTitle(name: string, l: Label): string {
  if (l.kind === 'unset') return t('sp.vars.titleUnset', name);
  if (l.kind === 'default') return t('sp.vars.titleDefault', name);
  return t('sp.vars.titleSet', name);
}

class LabelWidget extends WidgetType {
  constructor(
    readonly name: string,
    readonly text: string,
    readonly title: string,
    readonly kind: string,
  ) {
    super();
  }
  eq(o: LabelWidget) {
    return o.name === this.name && o.text === this.text && o.title === this.title && o.kind === this.kind;
  }
  toDOM() {
    const s = document.createElement('span');
    s.className = `var-label var-${this.kind}`;
    s.textContent = this.text;
    s.title = this.title;
    s.dataset.var = this.name;
    return s;
  }
  ignoreEvent() {
    return false;
  }
}

// Labels for the visible lines; the references of a line are kept by its
// text, so that typing scans only the line that changed.
function labels(onEdit: (name: string) => void): Extension {
  const refs = new LineRefs();
  const build = (view: EditorView): DecorationSet => {
    const env = view.state.field(envField);
    const b = new RangeSetBuilder<Decoration>();
    for (const { from, to } of view.visibleRanges) {
      let pos = from;
      while (pos <= to) {
        const line = view.state.doc.lineAt(pos);
        for (const r of refs.get(line.text)) {
          const l = labelFor(r, env);
          const w = new LabelWidget(r.name, labelText(r.name, l), labelTitle(r.name, l), l.kind);
          b.add(line.from + r.to, line.from + r.to, Decoration.widget({ widget: w, side: 1 }));
        }
        pos = line.to + 1;
      }
    }
    return b.finish();
  };
  return [
    envField,
    ViewPlugin.fromClass(
      class {
        decorations: DecorationSet;
        constructor(view: EditorView) {
          this.decorations = build(view);
        }
        update(u: ViewUpdate) {
          if (u.docChanged || u.viewportChanged || u.startState.field(envField) !== u.state.field(envField)) this.decorations = build(u.view);
        }
      },
      {
        decorations: (v) => v.decorations,
        eventHandlers: {
          mousedown(e) {
            const el = (e.target as HTMLElement).closest?.('.var-label') as HTMLElement | null;
            if (!el?.dataset.var) return false;
            e.preventDefault();
            onEdit(el.dataset.var);
            return true;
          },
        },
      },
    ),
  ];
}

// Token colours come from the page's stylesheet, so that both themes apply.
const highlight = HighlightStyle.define([
  { tag: [tags.propertyName, tags.definition(tags.propertyName)], class: 'tok-key' },
  { tag: [tags.string, tags.special(tags.string), tags.content], class: 'tok-string' },
  { tag: [tags.number, tags.bool, tags.null, tags.atom], class: 'tok-number' },
  { tag: [tags.comment, tags.lineComment], class: 'tok-comment' },
  { tag: [tags.punctuation, tags.separator, tags.squareBracket, tags.brace], class: 'tok-punct' },
  { tag: [tags.meta, tags.labelName, tags.typeName], class: 'tok-meta' },
]);

const theme = EditorView.theme({
  '&': { height: '100%', fontSize: '13px', backgroundColor: 'var(--color-quorl-inset)', color: 'var(--color-quorl-fg-body)' },
  '.cm-content': { fontFamily: "ui-monospace, 'SFMono-Regular', Menlo, monospace", caretColor: 'var(--color-quorl-fg-strong)' },
  '.cm-gutters': { backgroundColor: 'var(--color-quorl-card)', color: 'var(--color-quorl-fg-dim)', borderRight: '1px solid var(--color-quorl-border)' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in srgb, var(--color-quorl-accent) 8%, transparent)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground': { backgroundColor: 'color-mix(in srgb, var(--color-quorl-accent) 30%, transparent) !important' },
  '.cm-cursor': { borderLeftColor: 'var(--color-quorl-fg-strong)' },
});

export type CodeEditorProps = {
  value: string;
  rev: number;
  onChange: (v: string) => void;
  onSave: () => void;
  env?: Map<string, string>;
  yamlMode?: boolean;
  onEditVar?: (name: string) => void;
  label: string;
};

export function CodeEditor(p: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const props = useRef(p);
  props.current = p;


  useEffect(() => {
    const exts: Extension[] = [
      lineNumbers(),
      history(),
      drawSelection(),
      highlightActiveLine(),
      indentUnit.of('  '),
      keymap.of([
        {
          key: 'Mod-s',
          preventDefault: true,
          run: (view) => {
            const text = view.state.doc.toString();
            setTimeout(() => {
              props.current.onChange(text);
              props.current.onSave();
            }, 0);
            return true;
          },
        },
        indentWithTab,
        ...defaultKeymap,
        ...historyKeymap,
      ]),
      syntaxHighlighting(highlight),
      theme,
      EditorView.contentAttributes.of({ 'aria-label': p.label }),
      EditorView.updateListener.of((u) => {
        // Handed to the page after the editor's own event is done: a page
        // render inside the editor's input handling broke its typing.
        if (u.docChanged) {
          const v = u.state.doc.toString();
          setTimeout(() => props.current.onChange(v), 0);
        }
      }),
      labels((name) => props.current.onEditVar?.(name)),
    ];
    if (p.yamlMode) exts.push(yaml());
    const v = new EditorView({ state: EditorState.create({ doc: p.value, extensions: exts }), parent: host.current! });
    view.current = v;
    if (p.env) v.dispatch({ effects: setEnv.of(p.env) });
    performance.mark('quorl-editor-ready');
    return () => {
      v.destroy();
      view.current = null;
    };
  }, [p.yamlMode]);

  // Text replaced from outside (revert, reload, a value set from a label):
  // the page counts those in rev; its copies of what was typed are not.
  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== p.value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: p.value } });
  }, [p.rev]);

  useEffect(() => {
    const v = view.current;
    if (v && p.env && v.state.field(envField) !== p.env) v.dispatch({ effects: setEnv.of(p.env) });
  }, [p.env]);

  return <div class="code-editor" ref={host} />;
}
