// The local bridge page of the data sources manager: the bridge rows of every market, quick
// connect of a bridge on a loopback address, and the starter bridge program with the form of its
// "/studies" reply, to copy or save. The program is the user's to run; Nuvor never runs it.

import { useCallback, useState, type ReactNode } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { SavedFileNote, saveTextFile, type SavedNote } from '../plans/savedFile';
import {
  BRIDGE_DEFAULT_URL,
  BRIDGE_PROVIDER,
  BRIDGE_SCRIPT,
  BRIDGE_SCRIPT_NAME,
  bridgeRows,
  STUDIES_SCHEMA,
} from './bridge';
import { CodeBlock } from './PushGuide';
import {
  SOURCE_MARKETS,
  type EndpointRow,
  type SourceMarket,
  type SourceStatus,
} from './sourcesModel';
import { useAddMarketApi } from './useAddMarketApi';

export function BridgeSection({
  statuses,
  readOnly,
  rowView,
  onAdded,
}: {
  statuses: readonly SourceStatus[];
  readOnly: boolean;
  rowView: (row: EndpointRow) => ReactNode;
  /** Called with the success line once a bridge was connected and enabled. */
  onAdded: (text: string) => void;
}) {
  const { t } = useLocale();
  const rows = bridgeRows(statuses);
  return (
    <section className="kx-bridge-section" data-bridge>
      <h3>{t('bridge.title')}</h3>
      <h4>{t('bridge.configured')}</h4>
      {rows.length > 0 ? (
        rows.map(rowView)
      ) : (
        <p className="kx-muted" data-no-bridge>
          {t('bridge.none')}
        </p>
      )}
      <QuickConnect readOnly={readOnly} onAdded={onAdded} />
      <StarterScript />
    </section>
  );
}

function QuickConnect({
  readOnly,
  onAdded,
}: {
  readOnly: boolean;
  onAdded: (text: string) => void;
}) {
  const { t } = useLocale();
  const [market, setMarket] = useState<SourceMarket>('CRYPTO');
  const [url, setUrl] = useState(BRIDGE_DEFAULT_URL);
  const [token, setToken] = useState('');
  const added = useCallback(
    (text: string) => {
      setToken('');
      onAdded(text);
    },
    [onAdded],
  );
  const { busy, error, submit } = useAddMarketApi(added);
  // Only the market's bridge is probed: a bridge address is never taken for another product.
  const connect = () =>
    void submit({
      market,
      endpointUrl: url,
      apiKey: token,
      providerHint: BRIDGE_PROVIDER[market],
    });
  return (
    <form
      className="kx-bridge-quick"
      data-quick-connect
      onSubmit={(e) => {
        e.preventDefault();
        if (!readOnly && url.trim() !== '') connect();
      }}
    >
      <h4>{t('bridge.quick')}</h4>
      <label className="kx-field">
        <span>{t('bridge.market')}</span>
        <select
          name="bridgeMarket"
          value={market}
          onChange={(e) => setMarket(e.target.value as SourceMarket)}
        >
          {SOURCE_MARKETS.map((m) => (
            <option key={m} value={m}>
              {t(`ds.page${m}`)}
            </option>
          ))}
        </select>
      </label>
      <label className="kx-field">
        <span>{t('bridge.url')}</span>
        <input
          type="text"
          name="bridgeUrl"
          spellCheck={false}
          autoComplete="off"
          value={url}
          onChange={(e) => setUrl(e.target.value)}
        />
      </label>
      <label className="kx-field">
        <span>{t('bridge.token')}</span>
        <input
          type="password"
          name="bridgeToken"
          autoComplete="off"
          value={token}
          onChange={(e) => setToken(e.target.value)}
        />
      </label>
      <p className="kx-muted">{t('bridge.startFirst')}</p>
      {error && (
        <p className="kx-error" role="alert" data-add-error>
          {error}
        </p>
      )}
      <div className="kx-dialog-actions">
        <button
          type="submit"
          className="kx-btn kx-primary"
          data-action="bridge-connect"
          disabled={readOnly || busy || url.trim() === ''}
        >
          {busy ? t('sources.detecting') : t('bridge.connect')}
        </button>
      </div>
    </form>
  );
}

function StarterScript() {
  const { t } = useLocale();
  const [note, setNote] = useState<SavedNote | null>(null);
  const save = async () =>
    setNote(
      await saveTextFile(
        BRIDGE_SCRIPT_NAME,
        BRIDGE_SCRIPT,
        'text/x-python',
        t('bridge.downloaded'),
      ),
    );
  return (
    <div className="kx-bridge-starter" data-starter>
      <h4>{t('bridge.scriptTitle')}</h4>
      <p className="kx-muted">{t('bridge.scriptIntro')}</p>
      <CodeBlock code={STUDIES_SCHEMA} label={t('bridge.schema')} />
      <CodeBlock
        code={BRIDGE_SCRIPT}
        label={t('bridge.script')}
        copyText={t('bridge.copy')}
        copiedText={t('bridge.copied')}
        action="copy-script"
      />
      <div className="kx-dialog-actions">
        <button
          type="button"
          className="kx-btn"
          data-action="save-script"
          onClick={() => void save()}
        >
          {t('bridge.save')}
        </button>
      </div>
      {note && <SavedFileNote note={note} savedKey="bridge.savedTo" />}
    </div>
  );
}
