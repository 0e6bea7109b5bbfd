// The English texts of the pages the window shows outside the interface: the local database that
// could not be opened, and a rendering error. They are in the start bundle with both languages,
// whichever language's dictionary has come.

export const FRAME_EN: Record<string, string> = {
  'frame.storageHeading': 'Local database could not be opened',
  'frame.storageBody': 'Check file permissions and available disk space, then reopen Nuvor.',
  'frame.crashHeading': 'Something went wrong in the interface',
  'frame.crashBody':
    'Your local database, watchlists, drawings, and trade plans remain safely stored. Reload the interface to continue.',
  'frame.crashReload': 'Reload App',
  'frame.crashCopy': 'Copy Error Details',
  'frame.crashCopied': '✓ Copied details',
  'frame.crashDetails': 'Technical details',
};
