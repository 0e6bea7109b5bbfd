// The interface's kind table held against the core's (testdata/drawings/kinds.json, written by
// the core's test DrawingGoldens.KindTable): a kind that one side lacks, or that the two sides
// complete with a different number of anchors, fails here.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { KINDS } from '../../src/chart/drawings/kinds';
import { DRAWING_KINDS } from '../../src/chart/drawings/model';

const core = JSON.parse(
  readFileSync(new URL('../../../testdata/drawings/kinds.json', import.meta.url), 'utf8'),
) as { name: string; minAnchors: number }[];

describe('the drawing kinds', () => {
  it('are the core’s in its order, each completed by the fewest anchors the core keeps', () => {
    expect(DRAWING_KINDS).toEqual(core.map((k) => k.name));
    const anchors = (rows: [string, number][]) => Object.fromEntries(rows);
    expect(anchors(DRAWING_KINDS.map((k) => [k, KINDS[k].anchors]))).toEqual(
      anchors(core.map((k) => [k.name, k.minAnchors])),
    );
  });
});
