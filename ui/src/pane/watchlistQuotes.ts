// The watchlist's quotes, framework-free: one quote subscription for the window, the newest
// quote of each symbol of the group, and the rows on screen, which are written directly once
// per animation frame with the quotes that came since the last one. The viewport is told to the
// core 120 ms after it changes (at once after a group change); rows in view without a quote
// ask for the source's issue every 5 s; while the list is sorted, quotes for the whole group are
// fetched in rounds of 20 every 30 s. Nothing runs before `start` or after `stop`.

import type { Translate } from '../locale/locale';
import { quoteIsNewer, readQuote, type QuoteSnapshot } from '../market/quote';
import {
  rowFigures,
  percentText,
  rowPriceText,
  sortFigure,
  volumeText,
  type Measure,
} from '../market/quoteFigures';

export const VIEWPORT_DELAY_MS = 120;
export const ISSUES_EVERY_MS = 5000;
export const ROUND_EVERY_MS = 30000;
export const ROUND_BATCH = 20;

export interface WatchlistQuoteCore {
  subscribe(watcherId: string, onQuote: (raw: unknown) => void): Promise<() => void>;
  setViewport(watcherId: string, symbols: string[]): Promise<unknown[]>;
  issues(symbols: string[]): Promise<Record<string, string>>;
  round(symbols: string[]): Promise<unknown[]>;
}

export interface BoardTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  requestFrame(fn: () => void): unknown;
  cancelFrame(handle: unknown): void;
}

const browserTimers: BoardTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  requestFrame: (fn) => requestAnimationFrame(() => fn()),
  cancelFrame: (h) => cancelAnimationFrame(h as number),
};

/**
 * One cell of a row that quotes are written into: its text node (written in place, no new node
 * per quote), the text and the tone last written, so that an unchanged value costs nothing.
 */
interface Cell {
  el: Element;
  node: Text | null;
  text: string | null;
  tone: number;
}

/** The cells of a row (any may be missing) and the row's own title. */
export interface RowCells {
  row: HTMLElement;
  title: string | null;
  price: Cell | null;
  close: Cell | null;
  primary: Cell | null;
  secondary: Cell | null;
  volume: Cell | null;
}

function cellOf(row: HTMLElement, name: string): Cell | null {
  const el = row.querySelector(`[data-q="${name}"]`);
  if (!el) return null;
  let node: Text | null = null;
  if (typeof document !== 'undefined' && typeof el.appendChild === 'function') {
    const first = el.firstChild;
    if (first && first.nodeType === 3 && el.childNodes.length === 1) node = first as Text;
    else {
      el.textContent = '';
      node = el.appendChild(document.createTextNode(''));
    }
  }
  return { el, node, text: null, tone: 0 };
}

const cellsOf = (row: HTMLElement): RowCells => ({
  row,
  title: null,
  price: cellOf(row, 'price'),
  close: cellOf(row, 'close'),
  primary: cellOf(row, 'primary'),
  secondary: cellOf(row, 'secondary'),
  volume: cellOf(row, 'volume'),
});

const setText = (c: Cell | null, text: string) => {
  if (!c || c.text === text) return;
  c.text = text;
  if (c.node) c.node.data = text;
  else c.el.textContent = text;
};
const tone = (c: Cell | null, v: number | null) => {
  const next = v !== null && v > 0 ? 1 : v !== null && v < 0 ? -1 : 0;
  if (!c || c.tone === next) return;
  c.tone = next;
  c.el.classList.toggle('up', next > 0);
  c.el.classList.toggle('down', next < 0);
};
const setTitle = (c: RowCells, title: string) => {
  if (c.title === title) return;
  c.title = title;
  c.row.title = title;
};

/** The base asset of a crypto pair: its code without the quote currency. */
export function baseAssetOf(symbolId: string): string | null {
  const [market, , code = ''] = symbolId.split(':');
  if (market !== 'CRYPTO') return null;
  return code.replace(/(USDT|USDC|BUSD|FDUSD|USD|BTC|ETH)$/, '') || code;
}

export class WatchlistQuotes {
  private readonly shown = new Map<string, QuoteSnapshot>();
  private readonly issueOf = new Map<string, string>();
  private readonly rows = new Map<string, RowCells>();
  private readonly queued = new Set<string>();
  private members = new Set<string>();
  private symbols: string[] = [];
  private viewport: string[] = [];
  private measure: Measure = 'day';
  private sortKey: Measure | null = null;
  private frame: unknown = null;
  private viewportTimer: unknown = null;
  private issuesTimer: unknown = null;
  private roundTimer: unknown = null;
  private unsubscribe: (() => void) | null = null;
  private running = false;
  private generation = 0;
  private flashes = new Map<string, number>();
  /** While sorted: a figure changed, so the order may have. */
  onOrderChange: (() => void) | null = null;

  constructor(
    private readonly watcherId: string,
    private readonly core: WatchlistQuoteCore,
    private t: Translate,
    private readonly timers: BoardTimers = browserTimers,
  ) {}

  setText(t: Translate): void {
    this.t = t;
    for (const s of this.rows.keys()) this.queue(s);
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    const gen = this.generation;
    this.core
      .subscribe(this.watcherId, (raw) => this.take(raw))
      .then(
        (off) => {
          if (this.running && gen === this.generation) this.unsubscribe = off;
          else off();
        },
        // A core without quote subscriptions is not polled either: the board falls silent.
        () => gen === this.generation && this.silence(),
      );
    this.scheduleIssues();
  }

  stop(): void {
    this.running = false;
    this.silent = false;
    this.generation += 1;
    this.unsubscribe?.();
    this.unsubscribe = null;
    for (const h of [this.viewportTimer, this.issuesTimer, this.roundTimer])
      if (h !== null) this.timers.clearTimeout(h);
    this.viewportTimer = this.issuesTimer = this.roundTimer = null;
    if (this.frame !== null) this.timers.cancelFrame(this.frame);
    this.frame = null;
    this.queued.clear();
  }

  private silent = false;

  private silence(): void {
    this.silent = true;
    for (const h of [this.issuesTimer, this.roundTimer])
      if (h !== null) this.timers.clearTimeout(h);
    this.issuesTimer = this.roundTimer = null;
  }

  /** The group's symbols; a new group clears every shown value and tells the viewport at once. */
  setSymbols(symbols: readonly string[], groupChanged: boolean): void {
    this.symbols = [...symbols];
    this.members = new Set(symbols);
    if (groupChanged) {
      this.shown.clear();
      this.issueOf.clear();
      for (const s of this.rows.keys()) this.queue(s);
      this.sendViewport(true);
    }
    if (this.sortKey) this.scheduleRound(0);
  }

  /** The rows in view and two on each side. */
  setViewport(symbols: readonly string[]): void {
    if (symbols.length === this.viewport.length && symbols.every((s, i) => s === this.viewport[i]))
      return;
    this.viewport = [...symbols];
    this.sendViewport(false);
  }

  visibleCount(): number {
    return this.viewport.length;
  }

  setMeasure(measure: Measure): void {
    if (measure === this.measure) return;
    this.measure = measure;
    for (const s of this.rows.keys()) this.queue(s);
  }

  /** The measure the list is sorted by, or null for the manual order. */
  setSorting(key: Measure | null): void {
    const was = this.sortKey;
    this.sortKey = key;
    if (key && !was) this.scheduleRound(0);
    if (!key && this.roundTimer !== null) {
      this.timers.clearTimeout(this.roundTimer);
      this.roundTimer = null;
    }
    for (const s of this.rows.keys()) this.queue(s);
  }

  quote(symbol: string): QuoteSnapshot | undefined {
    return this.shown.get(symbol);
  }

  figure(symbol: string, key: Measure): number | null {
    return sortFigure(this.shown.get(symbol), key);
  }

  /** The dictionary key of the issue shown for a row without a quote. */
  issue(symbol: string): string | null {
    return this.issueOf.get(symbol) ?? null;
  }

  /** A row's element came (painted at once) or went (null). */
  attach(symbol: string, row: HTMLElement | null): void {
    if (!row) {
      this.rows.delete(symbol);
      return;
    }
    const cells = cellsOf(row);
    this.rows.set(symbol, cells);
    this.paint(symbol, cells, false);
  }

  /** Takes one quote message: a symbol of the group whose quote is newer than the one shown. */
  take(raw: unknown): boolean {
    const q = readQuote(raw);
    if (!q || !this.members.has(q.symbol)) return false;
    const prev = this.shown.get(q.symbol) ?? null;
    if (!quoteIsNewer(q, prev)) return false;
    const moved =
      this.sortKey !== null && sortFigure(prev, this.sortKey) !== sortFigure(q, this.sortKey);
    this.shown.set(q.symbol, q);
    this.issueOf.delete(q.symbol);
    if (prev && prev.last !== q.last) this.flashes.set(q.symbol, q.last > prev.last ? 1 : -1);
    this.queue(q.symbol);
    if (moved) this.orderMoved = true;
    return true;
  }

  private orderMoved = false;

  private queue(symbol: string): void {
    this.queued.add(symbol);
    if (this.frame === null && this.running)
      this.frame = this.timers.requestFrame(() => this.flush());
  }

  /** Writes the queued rows (the animation frame's work). */
  flush(): void {
    this.frame = null;
    for (const s of this.queued) {
      const cells = this.rows.get(s);
      if (cells) this.paint(s, cells, true);
    }
    this.queued.clear();
    if (this.orderMoved) {
      this.orderMoved = false;
      this.onOrderChange?.();
    }
  }

  private paint(symbol: string, c: RowCells, flash: boolean): void {
    const q = this.shown.get(symbol);
    const t = this.t;
    if (!q) {
      setText(c.price, '—');
      setText(c.close, '');
      setText(c.primary, '—');
      setText(c.secondary, '');
      setText(c.volume, '');
      tone(c.primary, null);
      const issue = this.issueOf.get(symbol);
      setTitle(c, issue ? t(issue) : this.sortKey ? t('wlx.noQuote') : '');
      return;
    }
    setText(c.price, rowPriceText(q.last, symbol));
    const f = rowFigures(q, this.measure, t);
    setText(c.close, f.close !== null ? `${t('wlq.cls')} ${rowPriceText(f.close, symbol)}` : '');
    setText(c.primary, percentText(f.primary));
    tone(c.primary, f.primary);
    setText(c.secondary, f.secondary ? `${f.secondary.label} ${percentText(f.secondary.pct)}` : '');
    tone(c.secondary, f.secondary?.pct ?? null);
    setText(c.volume, volumeText(q, baseAssetOf(symbol), t));
    setTitle(c, '');
    const dir = this.flashes.get(symbol);
    if (flash && dir) {
      this.flashes.delete(symbol);
      // Two classes per direction, alternating, so a repeated change restarts the effect.
      const side = dir > 0 ? 'up' : 'down';
      const cl = c.row.classList;
      const phase = cl.contains(`kx-flash-${side}-a`) ? 'b' : 'a';
      cl.remove('kx-flash-up-a', 'kx-flash-up-b', 'kx-flash-down-a', 'kx-flash-down-b');
      cl.add(`kx-flash-${side}-${phase}`);
    }
  }

  private sendViewport(now: boolean): void {
    if (!this.running) return;
    if (this.viewportTimer !== null) this.timers.clearTimeout(this.viewportTimer);
    this.viewportTimer = null;
    const send = () => {
      this.viewportTimer = null;
      const gen = this.generation;
      const list = this.viewport.filter((s) => this.members.has(s));
      this.core.setViewport(this.watcherId, list).then(
        (quotes) => {
          if (gen === this.generation && Array.isArray(quotes)) quotes.forEach((x) => this.take(x));
        },
        () => {},
      );
    };
    if (now) send();
    else this.viewportTimer = this.timers.setTimeout(send, VIEWPORT_DELAY_MS);
  }

  private scheduleIssues(): void {
    if (!this.running || this.silent) return;
    this.issuesTimer = this.timers.setTimeout(() => {
      this.issuesTimer = null;
      const missing = this.viewport.filter((s) => this.members.has(s) && !this.shown.has(s));
      if (missing.length === 0) return this.scheduleIssues();
      const gen = this.generation;
      this.core.issues(missing).then(
        (map) => {
          if (gen !== this.generation) return;
          for (const s of missing) {
            const text = map?.[s];
            if (typeof text !== 'string' || !text || this.shown.has(s)) continue;
            const shown = text === 'DISABLED' ? 'wlx.sourceDisabled' : 'wlx.sourceError';
            if (this.issueOf.get(s) === shown) continue;
            this.issueOf.set(s, shown);
            this.queue(s);
          }
          this.scheduleIssues();
        },
        () => gen === this.generation && this.scheduleIssues(),
      );
    }, ISSUES_EVERY_MS);
  }

  private scheduleRound(ms: number): void {
    if (!this.running || this.silent || !this.sortKey) return;
    if (this.roundTimer !== null) this.timers.clearTimeout(this.roundTimer);
    this.roundTimer = this.timers.setTimeout(() => {
      this.roundTimer = null;
      void this.round();
    }, ms);
  }

  private async round(): Promise<void> {
    const gen = this.generation;
    const list = [...this.symbols];
    for (let i = 0; i < list.length && gen === this.generation && this.sortKey; i += ROUND_BATCH) {
      try {
        const quotes = await this.core.round(list.slice(i, i + ROUND_BATCH));
        if (gen !== this.generation) return;
        if (Array.isArray(quotes)) quotes.forEach((x) => this.take(x));
      } catch {
        /* a failed round leaves the rows as they are */
      }
    }
    if (gen === this.generation) this.scheduleRound(ROUND_EVERY_MS);
  }
}
