import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  exportWorkspaceBackup,
  importWorkspaceBackup,
  loadDrawingImage,
  saveCustomIndicator,
  validateCustomIndicator,
} from '../src/core/userCommands';
import { syncBusChannel } from '../src/preview/browserStore';
import { installMemoryStorage } from './memoryStorage';

beforeEach(() => {
  installMemoryStorage();
});
afterEach(() => {
  Object.defineProperty(globalThis, 'window', { value: undefined, configurable: true });
});
afterAll(() => syncBusChannel()?.close());

describe('preview side services', () => {
  it('exports the browser watchlists and layouts and imports them back with counts', async () => {
    const payload = await exportWorkspaceBackup();
    expect(payload).toMatchObject({ version: 1, secretsExcluded: true, plans: [], drawings: [] });
    expect((payload.watchlists as unknown[]).length).toBe(3);
    const summary = await importWorkspaceBackup({
      ...payload,
      workspaceLayouts: [{ id: 'l1', name: 'L', isActive: false, updatedAtMs: 1 }],
    });
    expect(summary).toEqual({
      watchlists: 3,
      drawings: 0,
      plans: 0,
      journalEntries: 0,
      indicatorTemplates: 0,
      customIndicators: 0,
      drawingTemplates: 0,
      workspaceLayouts: 1,
    });
  });

  it('validates formulas only for being non-empty and refuses to save them', async () => {
    expect(await validateCustomIndicator('  ')).toMatchObject({
      valid: false,
      error: { message: 'Formula source cannot be empty', line: 1, column: 1 },
      recommendedWarmup: 20,
      formulaHash: '00000000',
    });
    expect((await validateCustomIndicator('MA5 : MA(C,5);')).valid).toBe(true);
    await expect(saveCustomIndicator({ id: 'x' })).rejects.toThrow('desktop app');
  });
});

describe('drawing images from the core', () => {
  const shellReplying = (bytes: number[]) =>
    Object.defineProperty(globalThis, 'window', {
      value: {
        __NUVOR_IPC__: {
          invoke: async () => new Uint8Array(bytes).buffer,
          transformCallback: () => 1,
          unregisterCallback: () => {},
        },
      },
      configurable: true,
    });

  it('reads the type byte in front of the image', async () => {
    shellReplying([2, 82, 73, 70, 70]);
    const blob = await loadDrawingImage('k');
    expect(blob?.type).toBe('image/webp');
    expect(new Uint8Array(await blob!.arrayBuffer())).toEqual(new Uint8Array([82, 73, 70, 70]));
    shellReplying([]);
    expect(await loadDrawingImage('k')).toBeNull();
  });
});

describe('preview indicator catalog', () => {
  it('lists the 19 built-in kinds in catalog order, main pane first', async () => {
    const { listIndicators } = await import('../src/core/userCommands');
    const { createIndicator } = await import('../src/worker/indicators');
    const catalog = await listIndicators();
    expect(catalog.map((e) => e.kind)).toEqual([
      'SMA',
      'EMA',
      'WMA',
      'BOLL',
      'VWAP',
      'SUPERTREND',
      'EMA_RIBBON',
      'SESSION_HL',
      'DONCHIAN',
      'FVG',
      'SMC',
      'VOL',
      'MACD',
      'RSI',
      'RS',
      'KDJ',
      'ATR',
      'OBV',
      'ADX',
    ]);
    expect(catalog.map((e) => e.placement).lastIndexOf('MAIN')).toBe(10);
    expect(catalog.map((e) => e.placement).indexOf('SUB_PANE')).toBe(11);
    for (const entry of catalog) {
      // Every output of an entry is a column that the fallback worker computes, and the
      // source parameter, where there is one, comes last.
      const keys = createIndicator(entry.kind, {}, { symbolId: 'X', market: 'CRYPTO' })!.outputs;
      expect([...entry.outputs.map((o) => o.key)].sort()).toEqual([...keys].sort());
      const at = entry.params.findIndex((p) => p.key === 'source');
      expect(at === -1 || at === entry.params.length - 1).toBe(true);
      const dashed = entry.outputs.filter((o) => o.lineDash).map((o) => `${entry.kind}.${o.key}`);
      expect(
        dashed.every((d) =>
          [
            'SUPERTREND.value',
            'SESSION_HL.pdh',
            'SESSION_HL.pdl',
            'SESSION_HL.dopen',
            'BOLL.middle',
            'DONCHIAN.middle',
          ].includes(d),
        ),
      ).toBe(true);
    }
  });
});
