// The editor's risk and reward preview: the entry, both scenarios, the maximum planned loss,
// the conservative R:R, the warnings and the price ladder. Every figure that is missing reads
// "—".

import { memo } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { trimmed } from '../../plans/numbers';
import type { RiskPreview, Scenario } from '../../plans/riskPreview';

const pct = (x: number | null) => (x === null ? '—' : `${trimmed(x, 2)}%`);

// Rows are memoised on their texts: a keystroke renders again only the figures it changes.
const FigureRow = memo(function FigureRow({ name, value }: { name: string; value: string }) {
  return (
    <div className="kx-plan-figure">
      <dt>{name}</dt>
      <dd>{value}</dd>
    </div>
  );
});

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
  return (
    <li data-kind={kind}>
      <span>{label}</span> <b>{price}</b> <span className="kx-muted">{dist}</span>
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

export const RiskPreviewPanel = memo(function RiskPreviewPanel({
  preview,
}: {
  preview: RiskPreview;
}) {
  const { t } = useLocale();
  const p = preview;
  return (
    <aside className="kx-plan-preview" aria-label={t('plan.pv.title')}>
      <h3 className="kx-plan-section-title">{t('plan.pv.title')}</h3>
      <div className="kx-plan-figure" data-figure="entry">
        <span>{t('plan.pv.entry')}</span> <b>{trimmed(p.entry.price, 4)}</b>
        {p.entry.estimated && (
          <span className="kx-plan-note" data-estimated="1">
            {' '}
            ({t('plan.pv.estimated')})
          </span>
        )}
      </div>
      <div className="kx-plan-scenarios">
        <ScenarioCard title={t('plan.pv.scenarioA')} s={p.a} name="A" />
        <ScenarioCard title={t('plan.pv.scenarioB')} s={p.b} name="B" />
      </div>
      <div className="kx-plan-figure" data-figure="maxLoss">
        <span>{t('plan.pv.maxLoss')}</span> <b>{trimmed(p.maxLoss, 2)}</b> ({pct(p.maxLossPct)})
      </div>
      <div className="kx-plan-figure" data-figure="conservativeRr">
        <span>{t('plan.pv.conservativeRr')}</span>{' '}
        <b>{p.conservativeRr === null ? '—' : `${p.conservativeRr.toFixed(2)}:1`}</b>
      </div>
      {p.warnings.length > 0 && (
        <ul className="kx-plan-warnings">
          {p.warnings.map((w) => (
            <li key={w.code} data-warning={w.code}>
              ⚠ {t(`plan.warn.${w.code}`, w.params)}
            </li>
          ))}
        </ul>
      )}
      <h4>{t('plan.pv.ladder')}</h4>
      <ol className="kx-plan-ladder">
        {p.ladder.map((r) => (
          <LadderItem
            key={r.key}
            kind={r.kind}
            label={r.label}
            price={trimmed(r.price, 4)}
            dist={pct(r.distPct)}
          />
        ))}
      </ol>
    </aside>
  );
});
