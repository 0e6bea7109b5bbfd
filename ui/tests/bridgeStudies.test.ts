// The bridge studies as the core sends them (testdata/replies/bridge_studies.json, written by the
// core's command test from a sanitised bridge reply): the wrapper hands them on unchanged, and
// every member the chart reads is there in the form it draws.

import { existsSync, readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { fetchBridgeStudies } from '../src/core/commands';
import { bridgeChartMarkers } from '../src/chart/markers';
import type { BridgeMarker, BridgeStudy } from '../src/chart/types';
import { calls, leaveShell, shellAnswering } from './fakeBridge';

const dir =
  process.env.KX_REPLIES_DIR ?? new URL('../../testdata/replies/', import.meta.url).pathname;
const file = `${dir.replace(/\/?$/, '/')}bridge_studies.json`;

interface Reply {
  enabled: boolean;
  endpoint: string | null;
  studies: BridgeStudy[];
  markers: Array<BridgeMarker & { color: string | null }>;
}

afterEach(leaveShell);

describe.skipIf(!existsSync(file))('the bridge studies reply', () => {
  const raw = JSON.parse(readFileSync(file, 'utf8')) as Reply;

  it('reaches the chart pane unchanged through the wrapper', async () => {
    shellAnswering({ fetch_bridge_studies: () => raw });
    expect(await fetchBridgeStudies('US:NASDAQ:AAPL', '1d')).toEqual(raw);
    expect(calls).toEqual([
      ['fetch_bridge_studies', { symbol: 'US:NASDAQ:AAPL', timeframe: '1d' }],
    ]);
  });

  it('holds its members in the written order, with the endpoint of an enabled bridge', () => {
    expect(Object.keys(raw)).toEqual(['enabled', 'endpoint', 'studies', 'markers']);
    expect(raw.enabled).toBe(true);
    expect(typeof raw.endpoint).toBe('string');
    expect(raw.studies.length).toBeGreaterThan(0);
    expect(raw.markers.length).toBeGreaterThan(0);
  });

  it('gives every study a placement the pane knows and series of drawable points', () => {
    for (const study of raw.studies) {
      expect(Object.keys(study)).toEqual(['id', 'name', 'placement', 'series']);
      expect(['MAIN', 'SUB_PANE']).toContain(study.placement);
      expect(study.series.length).toBeGreaterThan(0);
      for (const s of study.series) {
        expect(Object.keys(s)).toEqual([
          'key',
          'label',
          'color',
          'lineWidth',
          'lineDash',
          'plotType',
          'points',
        ]);
        expect(s.key.trim()).not.toBe('');
        expect(s.lineWidth).toBeGreaterThanOrEqual(0.5);
        expect(s.lineWidth).toBeLessThanOrEqual(6);
        expect(s.lineDash === null || (s.lineDash ?? []).every((d) => Number.isFinite(d))).toBe(
          true,
        );
        for (const p of s.points) {
          expect(p).toHaveLength(2);
          expect(p.every((v) => Number.isFinite(v))).toBe(true);
        }
      }
    }
    expect(raw.studies.some((s) => s.placement === 'SUB_PANE')).toBe(true);
  });

  it('gives every marker an integer time, a price, a label and a side', () => {
    for (const m of raw.markers) {
      expect(Object.keys(m)).toEqual(['time', 'price', 'label', 'side', 'color']);
      expect(Number.isInteger(m.time)).toBe(true);
      expect(Number.isFinite(m.price)).toBe(true);
      expect(m.label.trim()).not.toBe('');
      expect(typeof m.side).toBe('string');
    }
    // A sell mark in any letter case is drawn pointing down.
    expect(raw.markers.some((m) => (m.side ?? '').toUpperCase() === 'SHORT')).toBe(true);
  });

  it('draws each marker at its bar and price, its side as the direction and its own colour', () => {
    const drawn = bridgeChartMarkers(raw.markers);
    expect(drawn).toHaveLength(raw.markers.length);
    raw.markers.forEach((m, i) => {
      expect(drawn[i]).toMatchObject({ time: m.time, price: m.price, label: m.label });
      expect(drawn[i].up).toBe((m.side ?? '').toUpperCase() !== 'SHORT');
      // No colour of its own: the theme's rising or falling colour.
      expect(drawn[i].color).toBe(m.color ?? undefined);
    });
    expect(raw.markers.some((m) => m.color === null)).toBe(true);
    expect(raw.markers.some((m) => m.color !== null)).toBe(true);
  });
});
