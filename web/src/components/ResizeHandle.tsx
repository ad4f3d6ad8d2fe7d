import { t } from '../lib/i18n';
import { clamp } from '../lib/storage';

// A handle that resizes a panel by dragging, the arrow keys (16 px) and
// Enter or a double-click (back to the default).
export function ResizeHandle(props: {
  vertical: boolean; // true: drags left-right
  value: number;
  min: number;
  max: number;
  reset: number;
  invert?: boolean; // the panel grows when dragging up or left
  label: string;
  onChange: (v: number) => void;
}) {
  const { vertical, value, min, max, reset, invert, label, onChange } = props;
  function down(e: PointerEvent) {
    e.preventDefault();
    const start = vertical ? e.clientX : e.clientY;
    const from = value;
    const move = (ev: PointerEvent) => {
      const d = (vertical ? ev.clientX : ev.clientY) - start;
      onChange(clamp(from + (invert ? -d : d), min, max));
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }
  function key(e: KeyboardEvent) {
    const grow = vertical ? (invert ? 'ArrowLeft' : 'ArrowRight') : invert ? 'ArrowUp' : 'ArrowDown';
    const shrink = vertical ? (invert ? 'ArrowRight' : 'ArrowLeft') : invert ? 'ArrowDown' : 'ArrowUp';
    if (e.key === grow) onChange(clamp(value + 16, min, max));
    else if (e.key === shrink) onChange(clamp(value - 16, min, max));
    else if (e.key === 'Enter') onChange(reset);
    else return;
    e.preventDefault();
  }
  return (
    <div
      class={vertical ? 'resize resize-v' : 'resize resize-h'}
      role="separator"
      aria-orientation={vertical ? 'vertical' : 'horizontal'}
      aria-label={label}
      aria-valuenow={value}
      aria-valuemin={min}
      aria-valuemax={max}
      title={t('resize.hint')}
      tabIndex={0}
      onPointerDown={down}
      onDblClick={() => onChange(reset)}
      onKeyDown={key}
    />
  );
}
