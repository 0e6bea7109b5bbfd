// The English texts of the window's own notices: what it could not load or follow, and the
// pane scale commands.

export const WINDOW_EN: Record<string, string> = {
  'windowProblem.catalog':
    'The indicator list could not be loaded, so indicators are not shown. Core: {err}',
  'windowProblem.providerEvents':
    'This window does not follow changes of the data sources (charts do not reload after a change). Core: {err}',
  'windowProblem.dismiss': 'Dismiss',
};
