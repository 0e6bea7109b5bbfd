// The English texts of the push channel dialog and the push setup guide.

export const PUSH_EN: Record<string, string> = {
  'push.menu': 'Push & Webhooks',
  'push.title': 'Mobile & Webhook Push Channels',
  'push.intro':
    'When a trade plan fires, this device pushes the alert directly to every enabled channel, without any relay server. Closing the main window keeps monitoring in the system tray.',
  'push.guide': 'Setup Guide',
  'push.empty': 'No push channels yet.',
  'push.enabled': 'Enabled',
  'push.paused': 'Paused',
  'push.test': 'Test',
  'push.pause': 'Pause',
  'push.enable': 'Enable',
  'push.delete': 'Delete',
  'push.addTitle': 'Add a channel',
  'push.kind': 'Channel type',
  'push.name': 'Display name',
  'push.botToken': 'Bot Token',
  'push.chatId': 'Chat ID',
  'push.url': 'Webhook URL',
  'push.secret': 'Bearer secret (optional)',
  'push.help': 'Need help? View {kind} guide →',
  'push.add': 'Add push channel',
  'push.saving': 'Saving…',
  'push.saved': 'Push channel saved',
  'push.sent': 'Sent test alert to "{name}"',
  'push.failed': 'Push failed: {err}',
  'push.desktopOnly': 'Push channels require the desktop app.',
  'push.kindTELEGRAM': 'Telegram Bot',
  'push.kindFEISHU': 'Feishu / Lark Webhook',
  'push.kindDINGTALK': 'DingTalk Webhook',
  'push.kindWECOM': 'WeCom Webhook',
  'push.kindDISCORD': 'Discord Webhook',
  'push.kindBARK': 'Bark (iOS Push)',
  'push.kindWEBHOOK': 'Custom JSON Webhook',
  'pg.title': 'Push Channel Setup Guide',
  'pg.secOVERVIEW': 'Overview',
  'pg.secTROUBLESHOOTING': 'Troubleshooting',
  'pg.secSECURITY': 'Security',
  'pg.important': 'Important',
  'pg.tip': 'Tip',
  'pg.info': 'Note',
  'pg.copy': 'Copy',
  'pg.copied': '✓ Copied',
  'pg.save': 'Save to Downloads',
  'pg.savedTo': 'Saved to {path}',
  'pg.urlForm': 'Address form',
  'pg.steps': 'Setup',
  'pg.useKind': 'Add a {kind} channel',
  'pg.colKind': 'Channel',
  'pg.colReach': 'Network reach',
  'pg.colAuth': 'Authentication',
  'pg.colUse': 'Best for',
  'pg.overview1':
    'Alerts only notify you: they never place or modify exchange orders. They can be delayed or missed (the computer asleep, the network down, a service limiting messages), so never rely on one alert alone.',
  'pg.reachFEISHU': 'Mainland China and abroad',
  'pg.reachDINGTALK': 'Mainland China and abroad',
  'pg.reachWECOM': 'Mainland China and abroad',
  'pg.reachBARK': 'Wherever Apple push works',
  'pg.reachTELEGRAM': 'Blocked in some regions; may need the proxy',
  'pg.reachDISCORD': 'Blocked in some regions; may need the proxy',
  'pg.reachWEBHOOK': 'Your own network',
  'pg.authFEISHU': 'Secret token in the address',
  'pg.authDINGTALK': 'Access token in the address',
  'pg.authWECOM': 'Key in the address',
  'pg.authBARK': 'Device key in the address',
  'pg.authTELEGRAM': 'Bot token and chat id',
  'pg.authDISCORD': 'Token in the address',
  'pg.authWEBHOOK': 'Optional bearer secret',
  'pg.useFEISHU': 'Team chats on Feishu or Lark',
  'pg.useDINGTALK': 'Team chats on DingTalk',
  'pg.useWECOM': 'Company WeChat groups',
  'pg.useBARK': 'A personal iPhone',
  'pg.useTELEGRAM': 'Personal chats and channels',
  'pg.useDISCORD': 'Community servers',
  'pg.useWEBHOOK': 'Your own scripts and automation',
  'pg.feishuStep1': 'In a Feishu group, open Settings → Bots → Add Bot and choose "Custom Bot".',
  'pg.feishuStep2': 'Name it (for example "Nuvor") and copy the webhook address it shows.',
  'pg.feishuStep3': 'Paste the address here as the channel URL and save; then press "Test".',
  'pg.feishuSign':
    'Leave "Signature verification" off for this bot: Nuvor sends no Feishu signature, so a bot that requires one rejects every alert. Use an IP or keyword rule instead if you need one.',
  'pg.dingtalkStep1':
    'In a DingTalk group, open Group Settings → Bots → Add Robot → Custom (Webhook).',
  'pg.dingtalkStep2':
    'Under security settings choose "Custom Keywords" and add the keyword Nuvor (every alert contains it).',
  'pg.dingtalkStep3': 'Copy the webhook address with its access_token and paste it here.',
  'pg.dingtalkKeyword':
    'Do not choose "Additional Signature": Nuvor does not sign DingTalk requests, so signed robots refuse the alerts.',
  'pg.wecomStep1': 'In a WeCom group chat, open the group menu → Add Group Robot → New Robot.',
  'pg.wecomStep2': 'Copy the webhook address (it ends with key=…).',
  'pg.wecomStep3': 'Paste it here as the channel URL, save and test.',
  'pg.wecomInternal':
    'Group robots work only in internal groups; external groups with outside contacts cannot add them.',
  'pg.barkStep1': 'Install the Bark app on your iPhone and allow its notifications.',
  'pg.barkStep2': 'Copy the server address with your device key that the app shows.',
  'pg.barkStep3': 'Paste it here (https://api.day.app/<device_key>), save and test.',
  'pg.barkServer':
    'If you run your own Bark server, use its address with your device key in the same form.',
  'pg.telegramStep1': 'In Telegram, talk to @BotFather, send /newbot and follow the questions.',
  'pg.telegramStep2': 'Copy the bot token it gives you into "Bot Token".',
  'pg.telegramStep3':
    'Send any message to your new bot (or add it to a group) so it may write to you.',
  'pg.telegramStep4':
    'Find the chat id (for example from https://api.telegram.org/bot<token>/getUpdates) and enter it as "Chat ID".',
  'pg.telegramReach':
    'Where Telegram is blocked, alerts only arrive when the network proxy set in Data Sources reaches it.',
  'pg.discordStep1': 'In your Discord server, open Server Settings → Integrations → Webhooks.',
  'pg.discordStep2': 'Create a webhook, choose its channel and press "Copy Webhook URL".',
  'pg.discordStep3': 'Paste the address here, save and test.',
  'pg.discordReach':
    'Where Discord is blocked, alerts only arrive when the network proxy set in Data Sources reaches it.',
  'pg.webhookStep1':
    'Run a receiver that accepts an HTTP POST with a JSON body, such as the example below.',
  'pg.webhookStep2':
    'Enter its address as the URL (the example listens on http://127.0.0.1:9000/nuvor-alert) and, if you set one, the same bearer secret.',
  'pg.webhookStep3': 'Save and press "Test": a test push arrives with "signal" set to null.',
  'pg.webhookContract':
    'Nuvor sends one POST per alert with a JSON body holding "title", "body" and "signal" (the stored signal, or null for a test), and the header "Authorization: Bearer <secret>" when a secret is set.',
  'pg.webhookReceiver':
    'The example receiver listens on 127.0.0.1 port 9000 only, checks the bearer secret in constant time, answers 401 "unauthorized" for a wrong one, 404 for other paths and 200 {"ok":true} otherwise. Nuvor never runs it for you: copy or save it and start it with python3.',
  'pg.payload': 'Payload example',
  'pg.receiver': 'Example receiver (Python 3)',
  'pg.trouble1':
    'Press "Test" on a channel: the line under the list shows the service\'s own error when the push fails.',
  'pg.trouble2':
    'Time-outs or refused connections: check that the service is reachable from this computer, and set the network proxy in Data Sources where it is blocked.',
  'pg.trouble3':
    'A 4xx answer usually means a wrong or expired address or token, or a bot security rule (signature, keyword, IP) that refuses the message.',
  'pg.trouble4':
    'Alerts stop when Nuvor quits; closing the main window keeps monitoring in the system tray.',
  'pg.security1':
    'Push credentials (bot tokens, webhook addresses and secrets) are stored sealed, encrypted with a key in the system credential store, and are never part of a backup.',
  'pg.security2':
    'Anyone with a webhook address can post to that chat: keep addresses private and replace them if they leak.',
  'pg.security3':
    'Use https addresses for services on the internet; plain http only for a receiver on this computer or your own network.',
  'pg.security4': 'A secret is shown only while you type it; saved channels never show it again.',
};
