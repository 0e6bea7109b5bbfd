// What the drawings layer is drawn for: its plug-ins' own keys and the view (price scale,
// size, time scale, first bar). Held as strings and numbers and compared field by field, so a
// pan frame makes no key text.

import type { ChartModel } from './model';
import type { ChartPlugin } from './plugin';
import { DRAWINGS } from './types';

const same = (a: number, b: number) => a === b || (a !== a && b !== b);

export class DrawingsKey {
  /** The non-empty keys of the plug-ins on the layer ("*" for one without a key). */
  private readonly keys: string[] = [];
  private mode = '';
  private readonly view = new Float64Array(9);

  /** Whether a plug-in draws on the layer. */
  get drawn(): boolean {
    return this.keys.length > 0;
  }

  /** Takes the keys of `plugins` and, when one draws, the view of `m`. */
  take(m: ChartModel, plugins: readonly ChartPlugin[]): void {
    let n = 0;
    for (let i = 0; i < plugins.length; i += 1) {
      const p = plugins[i];
      if (p.layer !== DRAWINGS) continue;
      const k = p.stateKey ? p.stateKey() : '*';
      if (k) this.keys[n++] = k;
    }
    this.keys.length = n;
    if (n === 0) return;
    const s = m.mainPane().scale;
    const v = this.view;
    this.mode = s.mode;
    v[0] = s.top;
    v[1] = s.bottom;
    v[2] = s.height;
    v[3] = m.width;
    v[4] = m.height;
    v[5] = m.time.barSpacing;
    v[6] = m.time.rightOffset;
    v[7] = m.buffer.length;
    v[8] = m.buffer.timestamps[0];
  }

  equals(o: DrawingsKey): boolean {
    if (this.keys.length !== o.keys.length || this.mode !== o.mode) return false;
    for (let i = 0; i < this.keys.length; i += 1) if (this.keys[i] !== o.keys[i]) return false;
    for (let i = 0; i < this.view.length; i += 1) if (!same(this.view[i], o.view[i])) return false;
    return true;
  }

  copyFrom(o: DrawingsKey): void {
    this.keys.length = o.keys.length;
    for (let i = 0; i < o.keys.length; i += 1) this.keys[i] = o.keys[i];
    this.mode = o.mode;
    this.view.set(o.view);
  }
}
