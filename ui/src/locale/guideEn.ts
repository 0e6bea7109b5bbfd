// The English texts of the US data-key guide.

export const GUIDE_EN: Record<string, string> = {
  'guide.title': 'Free Key Guide: US Equity Sources',
  'guide.open': 'Free Key Guide',
  'guide.rowLink': 'Need a free key? View guide →',
  'guide.sectionOVERVIEW': 'Overview',
  'guide.sectionFINNHUB': 'Finnhub',
  'guide.sectionALPACA': 'Alpaca',
  'guide.sectionPROXY_FAQ': 'Proxy FAQ',
  'guide.sectionSECURITY': 'Security',
  'guide.colSource': 'Source',
  'guide.colKey': 'Key',
  'guide.colLive': 'Live data',
  'guide.yahooKey': 'No key',
  'guide.yahooLive': 'Live WebSocket with pre- and post-market hours',
  'guide.eastmoneyKey': 'No key',
  'guide.eastmoneyLive': 'Polling every 2 s; reachable directly from mainland China',
  'guide.finnhubKey': 'Free single token',
  'guide.finnhubLive': 'Official trade stream, up to 50 symbols',
  'guide.alpacaKey': 'Free paper-trading account (Key ID and Secret Key)',
  'guide.alpacaLive': 'IEX trade stream',
  'guide.finnhubStep1': 'Create a free account on the Finnhub web site.',
  'guide.finnhubStep2': 'Open the dashboard and copy your API key (a single token).',
  'guide.finnhubStep3':
    'In Data Sources → US Equities, press "Set token" on the Finnhub row, paste the token and save. The free plan streams trades of up to 50 symbols.',
  'guide.alpacaStep1': 'Create a free Alpaca account; no funding is needed.',
  'guide.alpacaStep2':
    'Switch to the paper-trading account and generate an API key in its dashboard. Paper key IDs start with "PK".',
  'guide.alpacaStep3':
    'In Data Sources → US Equities, press "Set token" on the Alpaca row and paste the Key ID and the Secret Key into their own fields, then save.',
  'guide.alpacaStep4':
    'The free plan streams trades from the IEX exchange. A live-trading key works too, but a paper-trading key is recommended for market data.',
  'guide.proxy2':
    'Start your local proxy tool and set its HTTP port as the In-App Network Proxy under Data Sources → Network Proxy; it applies to HTTP and WebSocket at once. The default mixed port of Clash / Mihomo is:',
  'guide.security1':
    'Keys are kept only on this computer, in the application database; they are never shown again, only marked "KEY SET" (an Alpaca key as its masked Key ID).',
  'guide.security2': 'Keys are not part of the workspace backup.',
  'guide.security3':
    'Use keys made for market data: a paper-trading key for Alpaca, a free-plan token for Finnhub.',
  'guide.security4':
    'If a key has leaked, revoke it in the provider’s dashboard and enter a new one here.',
  'guide.finnhubSignup': 'Finnhub sign-up',
  'guide.finnhubDashboard': 'Finnhub dashboard',
  'guide.alpacaSignup': 'Alpaca sign-up',
  'guide.alpacaPaper': 'Alpaca paper-trading dashboard',
  'guide.alpacaDocs': 'Alpaca market-data documentation',
  'guide.openProvider': 'Show {name} in Data Sources',
  'guide.copy': 'Copy',
};
