// The editor's risk and reward preview: the entry, both scenarios, the maximum planned loss,
// the conservative R:R, the warnings and the price ladder. Every figure that is missing reads
// "—". Each part reads its figures of the draft's preview itself, so a keystroke renders again
// only the parts whose figures it changes; the panel's frame stays as it is.

import { memo, useMemo } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { trimmed } from '../../plans/numbers';
import type { RiskPreview, Scenario } from '../../plans/riskPreview';
import { usePreviewPart, type PreviewSource } from './planDraftStore';

const pct = (x: number | null) => (x === null ? '—' : `${trimmed(x, 2)}%`);

// Rows are memoised on their texts: a keystroke renders again only the figures it changes.
// The name is kept as it is while the value renders again.
const FigureRow = memo(function FigureRow({ name, value }: { name: string; value: string }) {
  const term = useMemo(() => <dt>{name}</dt>, [name]);
  return (
    <div className="kx-plan-figure">
      {term}
      <dd>{value}</dd>
    </div>
  );
});

// A keystroke moves the average, so every row's distance changes but few of their prices do: a
// row's label and price are kept as they are while its distance renders again.
const LadderItem = memo(function LadderItem({
  kind,
  label,
  price,
  dist,
}: {
  kind: string;
  label: string;
  price: string;
  dist: string;
}) {
  const head = useMemo(
    () => (
      <>
        <span>{label}</span> <b>{price}</b>{' '}
      </>
    ),
    [label, price],
  );
  return (
    <li data-kind={kind}>
      {head}
      <span className="kx-muted">{dist}</span>
    </li>
  );
});

/** The members of a scenario that its card shows (its target rows are not shown). */
const SHOWN: ReadonlyArray<Exclude<keyof Scenario, 'targets'>> = [
  'qty',
  'avg',
  'notional',
  'capitalPct',
  'stopPnl',
  'stopPctPosition',
  'stopPctAccount',
  'targetProfit',
  'returnPct',
  'accountPct',
  'exitPrice',
  'remaining',
  'rr',
];

// A preview worked out again gives new scenario objects: the card compares the figures it shows.
const ScenarioCard = memo(
  ScenarioCardView,
  (a, b) => a.title === b.title && a.name === b.name && SHOWN.every((k) => a.s[k] === b.s[k]),
);

function ScenarioCardView({ title, s, name }: { title: string; s: Scenario; name: string }) {
  const { t } = useLocale();
  const rows: Array<[string, string]> = [
    [t('plan.pv.qty'), trimmed(s.qty, 4)],
    [t('plan.pv.avg'), trimmed(s.avg, 4)],
    [t('plan.pv.notional'), trimmed(s.notional, 2)],
    [t('plan.pv.capital'), pct(s.capitalPct)],
    [
      t('plan.pv.stopPnl'),
      `${trimmed(s.stopPnl, 2)} (${pct(s.stopPctPosition)} · ${pct(s.stopPctAccount)})`,
    ],
    [
      t('plan.pv.target'),
      `${trimmed(s.targetProfit, 2)} (${pct(s.returnPct)} · ${pct(s.accountPct)})`,
    ],
    [t('plan.pv.exitPrice'), trimmed(s.exitPrice, 4)],
    [t('plan.pv.remaining'), trimmed(s.remaining, 4)],
    [t('plan.pv.rr'), s.rr === null ? '—' : `${s.rr.toFixed(2)}:1`],
  ];
  return (
    <div className="kx-plan-scenario" data-scenario={name}>
      <h4>{title}</h4>
      <dl>
        {rows.map(([k, v]) => (
          <FigureRow key={k} name={k} value={v} />
        ))}
      </dl>
    </div>
  );
}

const entryPrice = (p: RiskPreview) => p.entry.price;
const entryEstimated = (p: RiskPreview) => p.entry.estimated;
const scenarioA = (p: RiskPreview) => p.a;
const scenarioB = (p: RiskPreview) => p.b;
const maxLoss = (p: RiskPreview) => p.maxLoss;
const maxLossPct = (p: RiskPreview) => p.maxLossPct;
const conservativeRr = (p: RiskPreview) => p.conservativeRr;
const warnings = (p: RiskPreview) => p.warnings;
const ladder = (p: RiskPreview) => p.ladder;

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

function DraftScenario({ source, name }: { source: PreviewSource; name: 'A' | 'B' }) {
  const { t } = useLocale();
  const s = usePreviewPart(source, name === 'A' ? scenarioA : scenarioB);
  return (
    <ScenarioCard
      title={t(name === 'A' ? 'plan.pv.scenarioA' : 'plan.pv.scenarioB')}
      s={s}
      name={name}
    />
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

function Ladder({ source }: { source: PreviewSource }) {
  const rows = usePreviewPart(source, ladder);
  return (
    <ol className="kx-plan-ladder">
      {rows.map((r) => (
        <LadderItem
          key={r.key}
          kind={r.kind}
          label={r.label}
          price={trimmed(r.price, 4)}
          dist={pct(r.distPct)}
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
        <DraftScenario source={source} name="A" />
        <DraftScenario source={source} name="B" />
      </div>
      <MaxLossFigure source={source} />
      <RrFigure source={source} />
      <Warnings source={source} />
      <h4>{t('plan.pv.ladder')}</h4>
      <Ladder source={source} />
    </aside>
  );
});
