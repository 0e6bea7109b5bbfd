// Who publishes this program and how to reach them. This is product data: the owner of the
// release fills it in (name, contact address, licence of the program) before publishing; the
// legal pages show it wherever a document names "{publisher}", "{contact}" or "{license}".

export const PUBLISHER = {
  name: 'the Nuvor project (github.com/Ordwyn/Nuvor)',
  contact: 'https://github.com/Ordwyn/Nuvor/issues',
  license: 'the licence published with the source code at https://github.com/Ordwyn/Nuvor',
} as const;
