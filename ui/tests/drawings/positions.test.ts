// Position sizing as the entry label shows it.

import { describe, expect, it } from 'vitest';
import { formatQuantity, positionSizing } from '../../src/chart/drawings/positions';

describe('position sizing', () => {
  const cases: Array<
    [
      string,
      number,
      [number, number, number],
      Parameters<typeof positionSizing>[4],
      number | null,
      number | null,
    ]
  > = [
    // risk 1% of 10000 = 100 over a risk of 5 per unit: 20, capped by 10000 / 100 = 100
    ['defaults, long', 1, [100, 110, 95], {}, 20, 2],
    ['short mirrors the long', -1, [100, 90, 105], {}, 20, 2],
    ['leverage cap binds', 1, [100, 110, 99.9], { account: 1000, risk: 10 }, 10, 100],
    ['absolute risk', 1, [100, 110, 95], { percent: false, risk: 50 }, 10, 2],
    ['precision 0 floors', 1, [100, 110, 97], { precision: 0 }, 33, 3.3333333333333335],
    ['precision 3', 1, [100, 110, 97], { precision: 3 }, 33.333, 3.3333333333333335],
    ['point value, lot and fx divide', 1, [100, 110, 95], { pointValue: 2, lot: 5 }, 2, 2],
    ['a zero point value gives no quantity', 1, [100, 110, 95], { pointValue: 0 }, null, 2],
    ['a zero lot gives no quantity', 1, [100, 110, 95], { lot: 0 }, null, 2],
    ['a stop on the wrong side gives no quantity', 1, [100, 110, 105], {}, null, null],
  ];
  it.each(cases)('%s', (_, dir, [e, t, s], style, qty, ratio) => {
    const r = positionSizing(dir, e, t, s, style);
    if (qty === null) expect(r.quantity).toBeNull();
    else expect(r.quantity).toBeCloseTo(qty, 9);
    if (ratio === null) expect(r.ratio).toBeNull();
    else expect(r.ratio).toBeCloseTo(ratio, 9);
  });

  it('shows "—" for a quantity that is not a finite number', () => {
    expect(formatQuantity(null)).toBe('—');
    expect(formatQuantity(Infinity)).toBe('—');
    expect(formatQuantity(12.5, 2)).toBe('12.50');
  });

  it('wins and loses the quantity times the distances', () => {
    const r = positionSizing(1, 100, 110, 95, { currency: 'USD' });
    expect(r.win).toBeCloseTo(200, 9);
    expect(r.lose).toBeCloseTo(100, 9);
    expect(r.currency).toBe('USD');
  });
});
