// The English texts of the open-source notices.

export const LEGAL_EN: Record<string, string> = {
  'legal.title': 'Open-source notices',
  'legal.filter': 'Filter components',
  'legal.bundled': 'bundled into the interface',
  'legal.static': 'linked statically into the program',
  'legal.shared': 'shared library, loaded by the program',
  'legal.headers': 'compiled into the program from its headers',
  'legal.system': 'system library of the desktop, loaded by the program',
};
