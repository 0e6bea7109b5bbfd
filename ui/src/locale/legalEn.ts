// The English texts of the legal pages, the first-run notice and the open-source notices.

export const LEGAL_EN: Record<string, string> = {
  'legal.title': 'Open-source notices',
  'legal.filter': 'Filter components',
  'legal.bundled': 'bundled into the interface',
  'legal.static': 'linked statically into the program',
  'legal.shared': 'shared library, loaded by the program',
  'legal.headers': 'compiled into the program from its headers',
  'legal.system': 'system library of the desktop, loaded by the program',
  'legal.pagesAria': 'Legal documents',
  'legal.pageOverview': 'Overview',
  'legal.pageTerms': 'Terms of Use & Software License',
  'legal.pageRisk': 'Investment & Alert Risk Disclosure',
  'legal.pagePrivacy': 'Privacy Policy',
  'legal.pageData': 'Market Data & Third-Party Services',
  'legal.pageThirdParty': 'Third-Party Software Notices',
  'legal.sumTerms': 'How you may use Nuvor, its licence and the limits of its warranty.',
  'legal.sumRisk': 'Nothing here is advice; alerts can be late or missing and never trade.',
  'legal.sumPrivacy': 'What stays on your computer, what is sent where, and how keys are kept.',
  'legal.sumData': 'The outside services Nuvor connects to and whose terms apply.',
  'legal.sumThirdParty': 'Every open-source component of Nuvor with its licence text.',
  'legal.version': 'Version {version}',
  'legal.effective': 'Effective {date}',
  'legal.docLanguage': 'Document language',
  'legal.pointAdvice': 'Not Investment Advice',
  'legal.pointAdviceText':
    'Charts, indicators, plans and signals are calculations over the data you load, not recommendations.',
  'legal.pointOrders': 'Alerts Never Execute Orders',
  'legal.pointOrdersText':
    'Trade plans only send notifications and push messages; Nuvor never places, changes or cancels an order.',
  'legal.pointLocal': 'Local-First · Zero Telemetry',
  'legal.pointLocalText':
    'Your data stays in one database on this computer. There is no account and no usage tracking.',
  'legal.pointKeys': 'Direct Connections & Key Safety',
  'legal.pointKeysText':
    'Enabled data feeds and push channels connect directly from this device. Market data API keys are stored in the local database without encryption, so use read-only market keys only; push channel credentials are stored sealed, encrypted with a key in the system credential store.',
  'legal.firstRunTitle': 'Before you start',
  'legal.firstRunIntro': 'Please read how Nuvor works and what it does not do.',
  'legal.consent':
    'By choosing "Accept & Continue" you confirm that you have read these documents and accept the Terms of Use, the Risk Disclosure and the Privacy Policy.',
  'legal.accept': 'Accept & Continue',
  'legal.storageFailed':
    'Local storage is unavailable, so this acknowledgement could not be saved. You can continue for this session; the notice will appear again next launch.',
  'legal.continueSession': 'Continue this session',
  'legal.done': 'Done',
  'legal.loadingLicenses': 'Loading license texts…',
  'legal.openFailed': 'Could not open the external app. Copy this address: ',
};
