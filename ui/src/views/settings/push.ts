// Push channels as the interface writes them: the kinds with their labels and the fields each
// takes, the example address each webhook kind shows, and the record a filled form becomes.

import type { NotificationChannelRecord } from '../../core/types';

export const CHANNEL_KINDS = [
  'FEISHU',
  'DINGTALK',
  'WECOM',
  'BARK',
  'TELEGRAM',
  'DISCORD',
  'WEBHOOK',
] as const;
export type ChannelKind = (typeof CHANNEL_KINDS)[number];

/** The kind the form starts with. */
export const DEFAULT_KIND: ChannelKind = 'FEISHU';

/** The dictionary key of each kind's label. */
export const KIND_LABEL_KEYS: Record<ChannelKind, string> = {
  TELEGRAM: 'push.kindTELEGRAM',
  FEISHU: 'push.kindFEISHU',
  DINGTALK: 'push.kindDINGTALK',
  WECOM: 'push.kindWECOM',
  DISCORD: 'push.kindDISCORD',
  BARK: 'push.kindBARK',
  WEBHOOK: 'push.kindWEBHOOK',
};

/** The example address each webhook kind shows in its URL field. */
export const URL_PLACEHOLDERS: Record<Exclude<ChannelKind, 'TELEGRAM'>, string> = {
  FEISHU: 'https://open.feishu.cn/open-apis/bot/v2/hook/xxxxxxxx',
  DINGTALK: 'https://oapi.dingtalk.com/robot/send?access_token=xxxxxxxx',
  WECOM: 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=xxxxxxxx',
  DISCORD: 'https://discord.com/api/webhooks/123456/xxxxxxxx',
  BARK: 'https://api.day.app/your_device_key',
  WEBHOOK: 'http://127.0.0.1:9000/nuvor-alert',
};

export const isChannelKind = (k: string): k is ChannelKind =>
  (CHANNEL_KINDS as readonly string[]).includes(k);

/** What the form holds; the fields a kind does not take are ignored. */
export interface ChannelForm {
  kind: ChannelKind;
  name: string;
  botToken: string;
  chatId: string;
  url: string;
  secret: string;
}

export const emptyForm = (kind: ChannelKind = DEFAULT_KIND): ChannelForm => ({
  kind,
  name: '',
  botToken: '',
  chatId: '',
  url: '',
  secret: '',
});

/** "push-", the time in base 36, "-" and three random base-36 characters. */
export function newChannelId(now: number, random: () => number = Math.random): string {
  const tail = Array.from({ length: 3 }, () => Math.floor(random() * 36).toString(36)).join('');
  return `push-${now.toString(36)}-${tail}`;
}

/** The configuration a form gives: values trimmed, an empty secret left out. */
export function channelConfig(form: ChannelForm): Record<string, string> {
  if (form.kind === 'TELEGRAM')
    return { botToken: form.botToken.trim(), chatId: form.chatId.trim() };
  const config: Record<string, string> = { url: form.url.trim() };
  const secret = form.secret.trim();
  if (secret !== '') config.secret = secret;
  return config;
}

/** The record a form saves: the entered name, else the kind's label in the active language. */
export function channelRecord(
  form: ChannelForm,
  kindLabel: string,
  now: number,
  random?: () => number,
): NotificationChannelRecord {
  return {
    id: newChannelId(now, random),
    kind: form.kind,
    name: form.name.trim() || kindLabel,
    enabled: true,
    configJson: JSON.stringify(channelConfig(form)),
    updatedAtMs: now,
  };
}

/** Whether the form has what its kind requires before it is sent to the core. */
export function formComplete(form: ChannelForm): boolean {
  return form.kind === 'TELEGRAM'
    ? form.botToken.trim() !== '' && form.chatId.trim() !== ''
    : form.url.trim() !== '';
}
