// The editor's risk and reward preview: the entry, both scenarios, the maximum planned loss,
// the conservative R:R, the warnings and the price ladder. Every figure that is missing reads
// "—". Each part reads its figures of the draft's preview itself, so a keystroke renders again
// only the parts whose figures it changes; the panel's frame stays as it is.

import { memo } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { trimmed } from '../../plans/numbers';
import type { RiskPreview, Scenario } from '../../plans/riskPreview';
import { usePreviewPart, usePreviewText, type PreviewSource } from './planDraftStore';

const pct = (x: number | null) => (x === null ? '—' : `${trimmed(x, 2)}%`);

// A keystroke changes most figures of both scenarios and every distance of the ladder: those
// texts are written into their elements by the draft's change (usePreviewText), so the cards
// and the ladder's rows render only when what they hold changes (a row added, moved or priced
// again), not on every keystroke.

/** A scenario's figure: its name, and its value as the draft's preview gives it. */
const FigureRow = memo(function FigureRow({
  source,
  name,
  value,
}: {
  source: PreviewSource;
  name: string;
  value: (p: RiskPreview) => string;
}) {
  const [text, dd] = usePreviewText<HTMLElement>(source, value);
  return (
    <div className="kx-plan-figure">
      <dt>{name}</dt>
      <dd ref={dd}>{text}</dd>
    </div>
  );
});

/**
 * The row at `place` of the ladder: its label and price, and its distance from the average. The
 * distance is read by place too, as the rows are rendered: a change that moves rows past this
 * place writes the distance of the row that is coming here, which the render then leaves as it
 * is, rather than the one of the row that is leaving, which the render would write over.
 */
const LadderItem = memo(function LadderItem({
  source,
  place,
  kind,
  label,
  price,
}: {
  source: PreviewSource;
  place: number;
  kind: string;
  label: string;
  price: string;
}) {
  const [dist, span] = usePreviewText<HTMLSpanElement>(source, (p) =>
    pct(p.ladder[place]?.distPct ?? null),
  );
  return (
    <li data-kind={kind}>
      <span>{label}</span> <b>{price}</b>{' '}
      <span className="kx-muted" ref={span}>
        {dist}
      </span>
    </li>
  );
});

type ShownScenario = (p: RiskPreview) => Scenario;
const scenarioA = (p: RiskPreview) => p.a;
const scenarioB = (p: RiskPreview) => p.b;

/** A scenario's figures: the text key of each name and its value's text. */
const SCENARIO_ROWS: ReadonlyArray<readonly [string, (s: Scenario) => string]> = [
  ['plan.pv.qty', (s) => trimmed(s.qty, 4)],
  ['plan.pv.avg', (s) => trimmed(s.avg, 4)],
  ['plan.pv.notional', (s) => trimmed(s.notional, 2)],
  ['plan.pv.capital', (s) => pct(s.capitalPct)],
  [
    'plan.pv.stopPnl',
    (s) => `${trimmed(s.stopPnl, 2)} (${pct(s.stopPctPosition)} · ${pct(s.stopPctAccount)})`,
  ],
  [
    'plan.pv.target',
    (s) => `${trimmed(s.targetProfit, 2)} (${pct(s.returnPct)} · ${pct(s.accountPct)})`,
  ],
  ['plan.pv.exitPrice', (s) => trimmed(s.exitPrice, 4)],
  ['plan.pv.remaining', (s) => trimmed(s.remaining, 4)],
  ['plan.pv.rr', (s) => (s.rr === null ? '—' : `${s.rr.toFixed(2)}:1`)],
];

// Each scenario's value readers, made once: a figure row keeps its reader from render to render.
const scenarioRows = (of: ShownScenario) =>
  SCENARIO_ROWS.map(([key, text]) => [key, (p: RiskPreview) => text(of(p))] as const);
const ROWS_A = scenarioRows(scenarioA);
const ROWS_B = scenarioRows(scenarioB);

const ScenarioCard = memo(function ScenarioCard({
  source,
  name,
}: {
  source: PreviewSource;
  name: 'A' | 'B';
}) {
  const { t } = useLocale();
  return (
    <div className="kx-plan-scenario" data-scenario={name}>
      <h4>{t(name === 'A' ? 'plan.pv.scenarioA' : 'plan.pv.scenarioB')}</h4>
      <dl>
        {(name === 'A' ? ROWS_A : ROWS_B).map(([key, value]) => (
          <FigureRow key={key} source={source} name={t(key)} value={value} />
        ))}
      </dl>
    </div>
  );
});

const entryPrice = (p: RiskPreview) => p.entry.price;
const entryEstimated = (p: RiskPreview) => p.entry.estimated;
const maxLoss = (p: RiskPreview) => p.maxLoss;
const maxLossPct = (p: RiskPreview) => p.maxLossPct;
const conservativeRr = (p: RiskPreview) => p.conservativeRr;
const warnings = (p: RiskPreview) => p.warnings;

function EntryFigure({ source }: { source: PreviewSource }) {
  const { t } = useLocale();
  const price = usePreviewPart(source, entryPrice);
  const estimated = usePreviewPart(source, entryEstimated);
  return (
    <div className="kx-plan-figure" data-figure="entry">
      <span>{t('plan.pv.entry')}</span> <b>{trimmed(price, 4)}</b>
      {estimated && (
        <span className="kx-plan-note" data-estimated="1">
          {' '}
          ({t('plan.pv.estimated')})
        </span>
      )}
    </div>
  );
}

function MaxLossFigure({ source }: { source: PreviewSource }) {
  const { t } = useLocale();
  const loss = usePreviewPart(source, maxLoss);
  const lossPct = usePreviewPart(source, maxLossPct);
  return (
    <div className="kx-plan-figure" data-figure="maxLoss">
      <span>{t('plan.pv.maxLoss')}</span> <b>{trimmed(loss, 2)}</b> ({pct(lossPct)})
    </div>
  );
}

function RrFigure({ source }: { source: PreviewSource }) {
  const { t } = useLocale();
  const rr = usePreviewPart(source, conservativeRr);
  return (
    <div className="kx-plan-figure" data-figure="conservativeRr">
      <span>{t('plan.pv.conservativeRr')}</span> <b>{rr === null ? '—' : `${rr.toFixed(2)}:1`}</b>
    </div>
  );
}

function Warnings({ source }: { source: PreviewSource }) {
  const { t } = useLocale();
  const list = usePreviewPart(source, warnings);
  return list.length > 0 ? (
    <ul className="kx-plan-warnings">
      {list.map((w) => (
        <li key={w.code} data-warning={w.code}>
          ⚠ {t(`plan.warn.${w.code}`, w.params)}
        </li>
      ))}
    </ul>
  ) : null;
}

// The layout of the last preview asked for: the store asks again on every change of the draft
// and at every render, and the text is worked out once per preview.
let laidOut: { preview: RiskPreview; text: string } | null = null;

/**
 * What the ladder's rows show but their distances: their order, kinds, labels and prices. The
 * ladder renders again when this changes; the distances are written by each row. Its items are
 * keyed by their place: a row that moves past others (the average, as a quantity is typed)
 * changes the texts of the places between, which costs less than moving the elements.
 */
function ladderLayout(p: RiskPreview): string {
  if (laidOut?.preview !== p) {
    let text = '';
    for (const r of p.ladder)
      text += `${r.key}\u0000${r.kind}\u0000${r.label}\u0000${r.price}\u0001`;
    laidOut = { preview: p, text };
  }
  return laidOut.text;
}

function Ladder({ source }: { source: PreviewSource }) {
  usePreviewPart(source, ladderLayout);
  const rows = source.draft.preview(source.lastPrice).ladder;
  return (
    <ol className="kx-plan-ladder">
      {rows.map((r, i) => (
        <LadderItem
          key={i}
          source={source}
          place={i}
          kind={r.kind}
          label={r.label}
          price={trimmed(r.price, 4)}
        />
      ))}
    </ol>
  );
}

export const RiskPreviewPanel = memo(function RiskPreviewPanel({
  source,
}: {
  source: PreviewSource;
}) {
  const { t } = useLocale();
  return (
    <aside className="kx-plan-preview" aria-label={t('plan.pv.title')}>
      <h3 className="kx-plan-section-title">{t('plan.pv.title')}</h3>
      <EntryFigure source={source} />
      <div className="kx-plan-scenarios">
        <ScenarioCard source={source} name="A" />
        <ScenarioCard source={source} name="B" />
      </div>
      <MaxLossFigure source={source} />
      <RrFigure source={source} />
      <Warnings source={source} />
      <h4>{t('plan.pv.ladder')}</h4>
      <Ladder source={source} />
    </aside>
  );
});
