// The English texts of failures as the user reads them (what failed, why, what to try), of
// the proxy's and onboarding's connection checks, and of what the interface offers only where
// the core has it.

export const ERRORS_EN: Record<string, string> = {
  'failure.offline': 'There is no network connection: check that this computer is online.',
  'failure.dns':
    'The server name {host} could not be found. Check the network connection; where {source} is blocked, set a proxy under {where}.',
  'failure.refused':
    'Nothing answers at {host} port {port}. Start the proxy tool or local bridge that should answer there, or choose Direct under {where}.',
  'failure.proxy':
    'The network proxy could not reach {source}. Check that the proxy tool runs and its address under {where}, or choose Direct there.',
  'failure.proxyDown':
    'Nothing answers at the network proxy {host} port {port}. Start the proxy tool, or correct its address or choose Direct under {where}.',
  'failure.timeout':
    '{source} did not answer in time. Check the network connection, or the proxy under {where}.',
  'failure.tls':
    'The secure connection to {source} failed (certificate). A proxy or firewall may be intercepting it: check the proxy under {where} and the computer’s clock.',
  'failure.missingCommand': 'This version of the program cannot do this yet.',
  'failure.chartLoad': 'This chart could not be loaded.',
  'failure.chartRetries': 'The chart tries again by itself.',
  'failure.live': 'Live updates are not available.',
  'failure.indicators': 'The indicators could not be computed.',
  'failure.drawings':
    'The drawings of this symbol could not be loaded; the pane tries again in 30 s. Core: {err}',
  'failure.withDetail': '{what} ({err})',
  'failure.openSources': 'Open Data Sources',
  'failure.feedTitle': 'Why the feed shows this',
  'proxyTest.checking': 'Proxy set; checking the connection through it with {source}…',
  'proxyTest.passed': 'Connection check through the proxy passed: {source} · {ms} ms.',
  'proxyTest.streamFailed':
    'HTTP passes through the proxy ({source}), but its WebSocket check failed. {reason}',
  'proxyTest.failed':
    'The proxy is set to {url}, but the connection check through it failed ({source}). {reason}',
  'proxyTest.unfinished':
    'The proxy is set to {url}, but the connection check through it has not finished; the data sources list shows its result.',
  'proxyTest.untested':
    'The proxy is set to {url}. It is not tested yet: no data source outside this computer is switched on.',
  'firstRun.checking': 'Checking the connection…',
  'firstRun.failed': 'The markets are switched on, but none could be reached. {reason}',
  'firstRun.retry': 'Check again',
  'firstRun.live': 'live WebSocket',
  'firstRun.polled': 'polled',
  'firstRun.noMarkets':
    'This build has none of these market sources. Add one with “{custom}”, or continue later.',
  'offer.usSources': 'US sources in this build:',
  'offer.noUsSources': 'This build has no US source.',
  'offer.guideOverview':
    'A source that needs a key works once it is entered on its row under {where}.',
  'offer.proxyIntro':
    'If a source shows “{disconnected}” or “{timedOut}”, its servers may not be reachable from your network (for example from mainland China).',
  'offer.proxyEastmoney': 'EastMoney US needs no proxy in mainland China.',
  'offer.savedHere': 'Saved workspaces appear here.',
};
