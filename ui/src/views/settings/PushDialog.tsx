// "Mobile & Webhook Push Channels": the stored channels with their state and their test, pause
// and delete buttons, and the form that adds one. Secrets are typed into password fields and
// never shown again: a row shows only the name, the kind and the state. Outside the desktop app
// the dialog lists nothing and offers no action: it says that push needs the desktop app.

import { useCallback, useEffect, useState } from 'react';
import type { NotificationChannelRecord } from '../../core/types';
import {
  deleteNotificationChannel,
  listNotificationChannels,
  saveNotificationChannel,
  testNotificationChannel,
} from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal, ModalClose } from '../common/Modal';
import {
  CHANNEL_KINDS,
  channelRecord,
  DEFAULT_KIND,
  emptyForm,
  formComplete,
  isChannelKind,
  KIND_LABEL_KEYS,
  URL_PLACEHOLDERS,
  type ChannelForm,
  type ChannelKind,
} from './push';
import { backendKind, DesktopOnly } from '../../core/backend';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

type Line = { tone: 'ok' | 'error'; text: string } | null;

export function PushDialog({
  initialKind = DEFAULT_KIND,
  onClose,
  onGuide,
}: {
  initialKind?: ChannelKind;
  onClose: () => void;
  /** Opens the setup guide, on a kind's section when given. */
  onGuide: (section?: ChannelKind) => void;
}) {
  const { t } = useLocale();
  const desktop = backendKind() === 'shell';
  const [channels, setChannels] = useState<NotificationChannelRecord[]>([]);
  const [form, setForm] = useState<ChannelForm>(() => emptyForm(initialKind));
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<Line>(null);
  const kindLabel = (kind: string) => (isChannelKind(kind) ? t(KIND_LABEL_KEYS[kind]) : kind);
  const failure = useCallback(
    (e: unknown) =>
      setLine({
        tone: 'error',
        text: e instanceof DesktopOnly ? t('push.desktopOnly') : errorText(e),
      }),
    [t],
  );

  const reload = useCallback(
    () =>
      listNotificationChannels().then(
        (list) => setChannels(list),
        (e: unknown) => failure(e),
      ),
    [failure],
  );
  useEffect(() => {
    if (desktop) void reload();
  }, [desktop, reload]);

  // One save or test at a time.
  const run = async (work: () => Promise<void>) => {
    if (busy || !desktop) return;
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  const add = () =>
    run(async () => {
      try {
        await saveNotificationChannel(channelRecord(form, kindLabel(form.kind), Date.now()));
        setForm(emptyForm(form.kind));
        setLine({ tone: 'ok', text: t('push.saved') });
        await reload();
      } catch (e) {
        failure(e);
      }
    });

  const test = (c: NotificationChannelRecord) =>
    run(async () => {
      try {
        await testNotificationChannel(c);
        setLine({ tone: 'ok', text: t('push.sent', { name: c.name }) });
      } catch (e) {
        setLine({ tone: 'error', text: t('push.failed', { err: errorText(e) }) });
      }
    });

  const toggle = async (c: NotificationChannelRecord) => {
    if (!desktop) return;
    try {
      await saveNotificationChannel({ ...c, enabled: !c.enabled, updatedAtMs: Date.now() });
      await reload();
    } catch (e) {
      failure(e);
    }
  };

  const remove = async (c: NotificationChannelRecord) => {
    if (!desktop) return;
    try {
      await deleteNotificationChannel(c.id);
      await reload();
    } catch (e) {
      failure(e);
    }
  };

  const set = (change: Partial<ChannelForm>) => setForm((f) => ({ ...f, ...change }));
  return (
    <Modal
      label={t('push.title')}
      className="kx-push-dialog"
      onClose={onClose}
      returnFocus=".kx-settings-btn"
    >
      <h2 className="kx-dialog-title">{t('push.title')}</h2>
      <p className="kx-muted">
        {t('push.intro')}{' '}
        <button
          type="button"
          className="kx-btn kx-btn-link"
          data-action="push-guide"
          onClick={() => onGuide()}
        >
          {t('push.guide')}
        </button>
      </p>
      {!desktop && (
        <p className="kx-error-text" role="note" data-note="desktop-only">
          {t('push.desktopOnly')}
        </p>
      )}
      <ul className="kx-push-channels">
        {desktop && channels.length === 0 && <li className="kx-muted">{t('push.empty')}</li>}
        {channels.map((c) => (
          <li key={c.id} data-channel={c.id} data-enabled={c.enabled ? '1' : '0'}>
            <span className="kx-push-name">{c.name}</span>
            <span className="kx-muted">{kindLabel(c.kind)}</span>
            <span className={c.enabled ? 'kx-push-on' : 'kx-muted'}>
              {c.enabled ? t('push.enabled') : t('push.paused')}
            </span>
            <span className="kx-spacer" />
            <button
              type="button"
              className="kx-btn"
              data-action="push-test"
              disabled={busy || !desktop}
              onClick={() => void test(c)}
            >
              {t('push.test')}
            </button>
            <button
              type="button"
              className="kx-btn"
              data-action="push-toggle"
              disabled={!desktop}
              onClick={() => void toggle(c)}
            >
              {c.enabled ? t('push.pause') : t('push.enable')}
            </button>
            <button
              type="button"
              className="kx-btn kx-danger"
              data-action="push-delete"
              disabled={!desktop}
              onClick={() => void remove(c)}
            >
              {t('push.delete')}
            </button>
          </li>
        ))}
      </ul>
      {line && (
        <p
          className={line.tone === 'error' ? 'kx-error-text' : 'kx-push-ok'}
          role={line.tone === 'error' ? 'alert' : 'status'}
          data-line={line.tone}
        >
          {line.text}
        </p>
      )}
      <form
        className="kx-settings-section kx-push-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (formComplete(form)) void add();
        }}
      >
        <h3>{t('push.addTitle')}</h3>
        <label>
          {t('push.kind')}
          <select
            data-field="kind"
            value={form.kind}
            onChange={(e) => set({ kind: e.target.value as ChannelKind })}
          >
            {CHANNEL_KINDS.map((k) => (
              <option key={k} value={k}>
                {t(KIND_LABEL_KEYS[k])}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('push.name')}
          <input
            data-field="name"
            value={form.name}
            placeholder={kindLabel(form.kind)}
            onChange={(e) => set({ name: e.target.value })}
          />
        </label>
        {form.kind === 'TELEGRAM' ? (
          <>
            <label>
              {t('push.botToken')}
              <input
                data-field="botToken"
                type="password"
                autoComplete="off"
                required
                value={form.botToken}
                onChange={(e) => set({ botToken: e.target.value })}
              />
            </label>
            <label>
              {t('push.chatId')}
              <input
                data-field="chatId"
                required
                value={form.chatId}
                onChange={(e) => set({ chatId: e.target.value })}
              />
            </label>
          </>
        ) : (
          <>
            <label>
              {t('push.url')}
              <input
                data-field="url"
                type="url"
                required
                value={form.url}
                placeholder={URL_PLACEHOLDERS[form.kind]}
                onChange={(e) => set({ url: e.target.value })}
              />
            </label>
            <label>
              {t('push.secret')}
              <input
                data-field="secret"
                type="password"
                autoComplete="off"
                value={form.secret}
                onChange={(e) => set({ secret: e.target.value })}
              />
            </label>
          </>
        )}
        <button
          type="button"
          className="kx-btn kx-btn-link"
          data-action="push-kind-guide"
          onClick={() => onGuide(form.kind)}
        >
          {t('push.help', { kind: kindLabel(form.kind) })}
        </button>
        <button
          type="submit"
          className="kx-btn primary"
          data-action="push-add"
          disabled={busy || !desktop}
        >
          {busy ? t('push.saving') : t('push.add')}
        </button>
      </form>
      <ModalClose onClose={onClose} />
    </Modal>
  );
}
