// A list of thousands of boxes that draws only those near the window: the
// rest is empty room of the height they take, so the page scrolls as if every
// box were there. Heights are guessed from each item, then measured once a box
// is drawn. Every box stays reachable: by scrolling, and by the keyboard with
// the arrows, Home, End, Page Up and Page Down from any box (the list is one
// stop of the Tab key; the buttons inside the boxes keep theirs).
import { Component, type ComponentChildren } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

// The room between two boxes, as `space-y-3` gives it.
const GAP = 12;
// Boxes drawn beyond each edge of the window, so that Tab and the arrows find the next one there.
const OVERSCAN_PX = 600;
// Drawn before the list knows where it stands.
const FIRST_DRAWN = 12;

interface Props<T> {
  items: readonly T[];
  label: string;
  itemClass: string;
  keyOf: (item: T) => string;
  estimate: (item: T) => number;
  // Keep it the same function from render to render: a box is drawn again only
  // when its item or this function changes.
  renderItem: (item: T) => ComponentChildren;
}

class Row<T> extends Component<{ item: T; render: (item: T) => ComponentChildren }> {
  override shouldComponentUpdate(next: { item: T; render: (item: T) => ComponentChildren }): boolean {
    return next.item !== this.props.item || next.render !== this.props.render;
  }
  override render() {
    return this.props.render(this.props.item);
  }
}

// offsets[i] is where box i starts, offsets[n] the end of the last box plus one gap.
function layout<T>(items: readonly T[], keyOf: (item: T) => string, estimate: (item: T) => number, heights: Map<string, number>): Float64Array {
  const offsets = new Float64Array(items.length + 1);
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    offsets[i + 1] = offsets[i]! + (heights.get(keyOf(item)) ?? estimate(item)) + GAP;
  }
  return offsets;
}

// The first box whose end lies below y (n when none does).
function boxAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1]! - GAP > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

interface Range {
  start: number;
  end: number;
}

export function VirtualList<T>({ items, label, itemClass, keyOf, estimate, renderItem }: Props<T>) {
  const listRef = useRef<HTMLUListElement>(null);
  const [heights] = useState(() => new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [range, setRange] = useState<Range>({ start: 0, end: FIRST_DRAWN });
  const [active, setActive] = useState(0);
  const pendingFocus = useRef<number | null>(null);

  // `measured` counts the changes of the heights map, which stays the same object.
  const offsets = useMemo(() => layout(items, keyOf, estimate, heights), [items, keyOf, estimate, heights, measured]);
  const n = items.length;
  const current = useRef({ offsets, items, keyOf });
  current.current = { offsets, items, keyOf };

  // Which boxes lie in or near the window now.
  const place = useCallback(() => {
    const list = listRef.current;
    if (list === null) return;
    const { offsets: off } = current.current;
    const count = off.length - 1;
    const top = -list.getBoundingClientRect().top;
    const start = count === 0 ? 0 : boxAt(off, top - OVERSCAN_PX);
    const end = Math.min(count, boxAt(off, top + window.innerHeight + OVERSCAN_PX) + 1);
    setRange((r) => (r.start === start && r.end === end ? r : { start, end }));
  }, []);

  useEffect(() => {
    let frame = 0;
    const later = () => {
      if (frame === 0)
        frame = requestAnimationFrame(() => {
          frame = 0;
          place();
        });
    };
    window.addEventListener('scroll', later, { passive: true });
    window.addEventListener('resize', later);
    return () => {
      window.removeEventListener('scroll', later);
      window.removeEventListener('resize', later);
      cancelAnimationFrame(frame);
    };
  }, [place]);

  // A box drawn with a guessed height is measured; a box above the window that
  // turns out taller or shorter moves the window with it, so that what the
  // reader looks at stays where it is.
  const [observer] = useState(
    () =>
      new ResizeObserver((entries) => {
        const { offsets: off, items: list, keyOf: key } = current.current;
        let changed = false;
        let shift = 0;
        for (const entry of entries) {
          const box = entry.target as HTMLElement;
          const index = Number(box.dataset.index);
          if (!box.isConnected || !(index < list.length) || key(list[index]!) !== box.dataset.key) continue;
          const height = box.getBoundingClientRect().height;
          const counted = off[index + 1]! - off[index]! - GAP;
          heights.set(box.dataset.key!, height);
          if (Math.abs(height - counted) < 0.5) continue;
          changed = true;
          if (box.getBoundingClientRect().bottom <= 0) shift += height - counted;
        }
        if (shift !== 0) window.scrollBy(0, shift);
        if (changed) setMeasured((m) => m + 1);
      }),
  );
  const [observed] = useState(() => new Set<Element>());
  useEffect(() => () => observer.disconnect(), [observer]);

  const start = Math.min(range.start, n);
  const end = Math.min(Math.max(range.end, start), n);
  // The box that takes the list's Tab stop: the last one focused, or the first drawn once
  // that one has scrolled away, so that Tab always finds the list.
  const focusable = active >= start && active < end ? active : start;

  useLayoutEffect(() => {
    const list = listRef.current;
    if (list === null) return;
    for (const box of observed)
      if (box.parentElement !== list) {
        observer.unobserve(box);
        observed.delete(box);
      }
    for (const box of Array.from(list.children))
      if (!observed.has(box)) {
        observer.observe(box);
        observed.add(box);
      }
    const wanted = pendingFocus.current;
    if (wanted !== null) {
      const box = list.querySelector<HTMLElement>(`:scope > li[data-index="${wanted}"]`);
      if (box !== null) {
        pendingFocus.current = null;
        box.focus({ preventScroll: true });
        box.scrollIntoView({ block: 'nearest' });
      }
    }
  });
  // Items, heights or the window's place changed: find the boxes to draw.
  useLayoutEffect(place, [offsets, place]);

  const focusBox = (index: number) => {
    const list = listRef.current;
    if (list === null || n === 0) return;
    const i = Math.max(0, Math.min(n - 1, index));
    setActive(i);
    pendingFocus.current = i;
    const top = list.getBoundingClientRect().top + window.scrollY;
    const boxTop = top + offsets[i]!;
    const boxBottom = top + offsets[i + 1]! - GAP;
    if (boxTop < window.scrollY) window.scrollTo({ top: boxTop - GAP });
    else if (boxBottom > window.scrollY + window.innerHeight) window.scrollTo({ top: boxBottom - window.innerHeight + GAP });
    place();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const box = (e.target as HTMLElement).closest('li');
    if (box === null || box.parentElement !== listRef.current || e.altKey || e.ctrlKey || e.metaKey) return;
    const i = Number(box.dataset.index);
    // A page down: the boxes a window whose top is this box's top shows whole. A page up: those
    // a window whose bottom is this box's bottom shows whole, counted upwards, so that from the
    // last box (which has nothing below it) it is a page too.
    const down = Math.max(1, boxAt(offsets, offsets[i]! + window.innerHeight) - i - 1);
    const upTop = offsets[i + 1]! - GAP - window.innerHeight;
    const up = upTop <= 0 ? i : Math.max(1, i - boxAt(offsets, upTop) - 1);
    const next: Record<string, number> = {
      ArrowDown: i + 1,
      ArrowUp: i - 1,
      PageDown: i + down,
      PageUp: i - up,
      Home: 0,
      End: n - 1,
    };
    if (!(e.key in next)) return;
    e.preventDefault();
    focusBox(next[e.key]!);
  };

  const onFocusIn = (e: FocusEvent) => {
    const box = (e.target as HTMLElement).closest('li');
    if (box !== null && box.parentElement === listRef.current) setActive(Number(box.dataset.index));
  };

  const drawn = [];
  for (let i = start; i < end; i++) {
    const item = items[i]!;
    const key = keyOf(item);
    drawn.push(
      <li
        key={key}
        data-key={key}
        data-index={i}
        tabIndex={i === focusable ? 0 : -1}
        aria-setsize={n}
        aria-posinset={i + 1}
        class={`${itemClass} focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-500`}
      >
        <Row item={item} render={renderItem} />
      </li>,
    );
  }
  const total = n === 0 ? 0 : offsets[n]! - GAP;
  return (
    <ul
      ref={listRef}
      class="space-y-3 [overflow-anchor:none]"
      aria-label={label}
      style={{ paddingTop: `${offsets[start] ?? 0}px`, paddingBottom: `${Math.max(0, total - (offsets[end] ?? 0) + (end > start ? GAP : 0))}px` }}
      onKeyDown={onKeyDown}
      onFocusIn={onFocusIn}
    >
      {drawn}
    </ul>
  );
}
