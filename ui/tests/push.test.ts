// Push channels as the interface writes them, the guide's sections, and the example webhook
// receiver that the guide offers, run under python3 on the loopback interface.

import { spawn, type ChildProcess } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { EN } from '../src/locale/dictionaryEn';
import { ZH } from '../src/locale/dictionaryZh';
import {
  channelConfig,
  channelRecord,
  emptyForm,
  formComplete,
  KIND_LABEL_KEYS,
  newChannelId,
} from '../src/views/settings/push';
import { pushGuideSection } from '../src/views/settings/pushGuide';

const NOW = Date.UTC(2026, 11, 18, 12, 0, 0);

describe('a push channel record', () => {
  it('gets an id of "push-", the time in base 36 and three base-36 characters', () => {
    expect(newChannelId(NOW, () => 0)).toBe(`push-${NOW.toString(36)}-000`);
    expect(newChannelId(NOW, () => 0.999)).toBe(`push-${NOW.toString(36)}-zzz`);
    expect(newChannelId(NOW)).toMatch(/^push-[0-9a-z]+-[0-9a-z]{3}$/);
  });

  it.each([
    ['en', EN, 'Feishu / Lark Webhook'],
    ['zh', ZH, '飞书机器人 Webhook'],
  ])('without a name is named after its kind in %s', (_lang, dict, name) => {
    const form = { ...emptyForm('FEISHU'), name: '   ', url: ' https://open.feishu.cn/x ' };
    const record = channelRecord(form, dict[KIND_LABEL_KEYS.FEISHU], NOW, () => 0.5);
    expect(record).toEqual({
      id: `push-${NOW.toString(36)}-iii`,
      kind: 'FEISHU',
      name,
      enabled: true,
      configJson: '{"url":"https://open.feishu.cn/x"}',
      updatedAtMs: NOW,
    });
  });

  it.each([
    [
      { kind: 'WEBHOOK', url: ' http://127.0.0.1:9000/nuvor-alert ', secret: '  ' },
      { url: 'http://127.0.0.1:9000/nuvor-alert' },
    ],
    [
      { kind: 'WEBHOOK', url: 'https://h/x', secret: ' s3 ' },
      { url: 'https://h/x', secret: 's3' },
    ],
    [{ kind: 'BARK', url: 'https://api.day.app/k', secret: '' }, { url: 'https://api.day.app/k' }],
    // A Telegram channel takes its token and chat only: a typed URL or secret goes nowhere.
    [
      { kind: 'TELEGRAM', botToken: ' 1:AA ', chatId: ' 42 ', url: 'https://x', secret: 's' },
      { botToken: '1:AA', chatId: '42' },
    ],
  ] as const)('configures %j as %j', (fields, config) => {
    expect(channelConfig({ ...emptyForm(), ...fields })).toEqual(config);
  });

  it.each([
    [{ kind: 'FEISHU', url: '' }, false],
    [{ kind: 'FEISHU', url: ' https://x ' }, true],
    [{ kind: 'TELEGRAM', botToken: 't', chatId: ' ' }, false],
    [{ kind: 'TELEGRAM', botToken: 't', chatId: '1' }, true],
  ] as const)('%j is complete: %s', (fields, complete) => {
    expect(formComplete({ ...emptyForm(), ...fields })).toBe(complete);
  });
});

describe('the push guide', () => {
  it.each([
    ['bark', 'BARK'],
    [' webhook ', 'WEBHOOK'],
    ['Troubleshooting', 'TROUBLESHOOTING'],
    ['security', 'SECURITY'],
    ['slack', 'OVERVIEW'],
    [null, 'OVERVIEW'],
    ['', 'OVERVIEW'],
  ])('opens %j at %s', (name, section) => {
    expect(pushGuideSection(name)).toBe(section);
  });
});

describe('the example webhook receiver under python3', () => {
  const script = fileURLToPath(
    new URL('../src/views/settings/examples/nuvor_webhook_receiver.py', import.meta.url),
  );
  const port = 20000 + (process.pid % 20000);
  const base = `http://127.0.0.1:${port}`;
  let child: ChildProcess;
  let printed = '';

  beforeAll(async () => {
    child = spawn('python3', [script], {
      env: { ...process.env, NUVOR_WEBHOOK_PORT: String(port), NUVOR_WEBHOOK_SECRET: 's3cret' },
    });
    child.stdout!.on('data', (d: Buffer) => (printed += d.toString()));
    // Listening once it says so on standard error.
    await new Promise<void>((resolve, reject) => {
      child.stderr!.on('data', (d: Buffer) => d.toString().includes('listening') && resolve());
      child.on('exit', (code) => reject(new Error(`receiver ended with ${code}`)));
    });
  });
  afterAll(() => {
    child?.kill();
  });

  const post = (
    path: string,
    auth: string | null,
    body = '{"title":"t","body":"b","signal":null}',
  ) =>
    fetch(`${base}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(auth ? { Authorization: auth } : {}) },
      body,
    }).then(async (r) => [r.status, await r.text()]);

  it('answers 401, 404 and 200 as the guide says, printing only accepted alerts', async () => {
    expect(await post('/nuvor-alert', null)).toEqual([401, 'unauthorized']);
    expect(await post('/nuvor-alert', 'Bearer wrong')).toEqual([401, 'unauthorized']);
    expect(await post('/nuvor-alert', 'Bearer s3cret-and-more')).toEqual([401, 'unauthorized']);
    expect(await post('/other', 'Bearer s3cret')).toEqual([404, 'not found']);
    expect(await post('/nuvor-alert', 'Bearer s3cret')).toEqual([200, '{"ok":true}']);
    // The printed line comes down the receiver's standard output, which this process may read
    // after the reply: its arrival is waited for, then it must be all that was printed.
    await vi.waitFor(() => expect(printed).toContain('\n'), { timeout: 30_000, interval: 20 });
    expect(printed.trim()).toBe('{"title": "t", "body": "b", "signal": null}');
  });

  it('listens on the loopback address only', async () => {
    const { networkInterfaces } = await import('node:os');
    const other = Object.values(networkInterfaces())
      .flat()
      .find((a) => a && a.family === 'IPv4' && !a.internal);
    if (!other) return; // a machine with loopback alone has nothing else to try
    await expect(
      fetch(`http://${other.address}:${port}/nuvor-alert`, { method: 'POST' }),
    ).rejects.toThrow();
  });
});
