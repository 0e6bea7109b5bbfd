// The push-channel setup guide: its sections, and for each channel kind the address form, the
// setup steps and the callouts it shows (texts by dictionary key), plus the generic webhook's
// payload example and the small receiver program offered to copy or save.

import receiverSource from './examples/nuvor_webhook_receiver.py?raw';
import type { ChannelKind } from './push';

export const PUSH_GUIDE_SECTIONS = [
  'OVERVIEW',
  'FEISHU',
  'DINGTALK',
  'WECOM',
  'BARK',
  'TELEGRAM',
  'DISCORD',
  'WEBHOOK',
  'TROUBLESHOOTING',
  'SECURITY',
] as const;
export type PushGuideSection = (typeof PUSH_GUIDE_SECTIONS)[number];

/** The section a caller names, trimmed and upper-cased; anything else is the overview. */
export function pushGuideSection(name: string | null | undefined): PushGuideSection {
  const s = (name ?? '').trim().toUpperCase();
  return (PUSH_GUIDE_SECTIONS as readonly string[]).includes(s)
    ? (s as PushGuideSection)
    : 'OVERVIEW';
}

export interface Callout {
  tone: 'warn' | 'tip' | 'info';
  key: string;
}

export interface KindGuide {
  /** The address form the service gives, shown as code. */
  urlForm: string;
  steps: string[];
  callouts: Callout[];
}

const steps = (kind: string, n: number) =>
  Array.from({ length: n }, (_, i) => `pg.${kind.toLowerCase()}Step${i + 1}`);

export const KIND_GUIDES: Record<ChannelKind, KindGuide> = {
  FEISHU: {
    urlForm: 'https://open.feishu.cn/open-apis/bot/v2/hook/<token>',
    steps: steps('FEISHU', 3),
    callouts: [{ tone: 'warn', key: 'pg.feishuSign' }],
  },
  DINGTALK: {
    urlForm: 'https://oapi.dingtalk.com/robot/send?access_token=<token>',
    steps: steps('DINGTALK', 3),
    callouts: [{ tone: 'warn', key: 'pg.dingtalkKeyword' }],
  },
  WECOM: {
    urlForm: 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=<key>',
    steps: steps('WECOM', 3),
    callouts: [{ tone: 'tip', key: 'pg.wecomInternal' }],
  },
  BARK: {
    urlForm: 'https://api.day.app/<device_key>',
    steps: steps('BARK', 3),
    callouts: [{ tone: 'info', key: 'pg.barkServer' }],
  },
  TELEGRAM: {
    urlForm: 'https://api.telegram.org/bot<token>/sendMessage',
    steps: steps('TELEGRAM', 4),
    callouts: [{ tone: 'warn', key: 'pg.telegramReach' }],
  },
  DISCORD: {
    urlForm: 'https://discord.com/api/webhooks/<id>/<token>',
    steps: steps('DISCORD', 3),
    callouts: [{ tone: 'warn', key: 'pg.discordReach' }],
  },
  WEBHOOK: {
    urlForm: 'http://127.0.0.1:9000/nuvor-alert',
    steps: steps('WEBHOOK', 3),
    callouts: [
      { tone: 'info', key: 'pg.webhookContract' },
      { tone: 'tip', key: 'pg.webhookReceiver' },
    ],
  },
};

/** The overview's comparison: per kind the dictionary keys of reach, authentication and use. */
export const OVERVIEW_ROWS: Array<{ kind: ChannelKind; reach: string; auth: string; use: string }> =
  (['FEISHU', 'DINGTALK', 'WECOM', 'BARK', 'TELEGRAM', 'DISCORD', 'WEBHOOK'] as const).map(
    (kind) => ({
      kind,
      reach: `pg.reach${kind}`,
      auth: `pg.auth${kind}`,
      use: `pg.use${kind}`,
    }),
  );

/** What the generic webhook posts, as the guide shows it. */
export const WEBHOOK_PAYLOAD_EXAMPLE = `POST /nuvor-alert HTTP/1.1
Content-Type: application/json
Authorization: Bearer <your secret>

{
  "title": "Nuvor · AAPL 1d · Entry",
  "body": "LONG entry at 187.25",
  "signal": {
    "id": 7,
    "signal": {
      "kind": "ENTRY",
      "side": "LONG",
      "scope": { "symbol": "US:NASDAQ:AAPL", "timeframe": "1d" },
      "price": 187.25
    }
  }
}`;

/** The example receiver: shown, copied or saved; the program never runs it. */
export const RECEIVER_FILE_NAME = 'nuvor_webhook_receiver.py';
export const RECEIVER_SOURCE: string = receiverSource;
