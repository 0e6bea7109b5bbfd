// The start of the bundle: decides which page the window shows.

// First, so that its calls go out before the rest of the bundle is evaluated.
import { acknowledgedShell, chosenTexts, guidePage, storageCheck } from './earlyCalls';
import { StrictMode, startTransition } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import './styles/theme.css';
import './styles/app.css';
import './styles/panes.css';
import './styles/overlays.css';
import './styles/sources.css';
import './styles/drawings.css';
import './styles/plans.css';
import './styles/indicators.css';
import './styles/watchlist.css';
import './styles/settings.css';
import { holdChartFrames } from './chart/firstPaint';
import { warmDateFormats } from './worker/dateFormatsWarmup';
import { providePreviewBackend } from './core/backend';
import { inShell } from './core/bridge';
import { applyPlatform } from './core/platform';
import { LocaleProvider } from './locale/LocaleProvider';
import { FirstRunGate } from './views/settings/FirstRunGate';
import { loadLaterViews } from './views/common/later';
import { guideSection } from './views/settings/keyGuide';
import { pushGuideSection } from './views/settings/pushGuide';
import { ErrorBoundary } from './views/ErrorBoundary';
import { StorageErrorPage } from './views/StorageErrorPage';

async function start(): Promise<void> {
  // The test build's page hook is fetched from the start, beside the first render, so that it
  // is there when the shell installs it; the shipped build has no hook and no fetch.
  if (__NUVOR_TEST_HOOK__) void import('./testing/pageHook');
  warmDateFormats();
  // The style sheet names the typefaces of this platform only (styles/theme.css).
  applyPlatform(document);
  const root = createRoot(document.getElementById('root')!);
  // Outside the shell every command is answered by the browser preview, a chunk of its own
  // that the shell never fetches.
  if (!inShell()) providePreviewBackend((await import('./preview/backend')).previewBackend);
  const query = new URLSearchParams(window.location.search);
  if (guidePage === 'push-guide') {
    const [{ PushGuidePage }] = await Promise.all([loadLaterViews(), chosenTexts]);
    root.render(
      <ErrorBoundary>
        <LocaleProvider>
          <PushGuidePage section={pushGuideSection(query.get('section'))} />
        </LocaleProvider>
      </ErrorBoundary>,
    );
    return;
  }
  if (guidePage === 'us-key-guide') {
    const [{ KeyGuidePage }] = await Promise.all([loadLaterViews(), chosenTexts]);
    root.render(
      <ErrorBoundary>
        <LocaleProvider>
          <KeyGuidePage section={guideSection(query.get('section'))} />
        </LocaleProvider>
      </ErrorBoundary>,
    );
    return;
  }
  if (storageCheck) {
    const error = await storageCheck;
    if (error !== null) {
      root.render(<StorageErrorPage error={error} />);
      return;
    }
  }
  // The chosen language's texts and the application's shell, asked for while the bundle was still
  // being evaluated; a first run's legal notice is drawn without either.
  await chosenTexts;
  // A shell that cannot be fetched is shown by the error boundary, as a rendering error.
  const shell = acknowledgedShell
    ? await acknowledgedShell.catch(
        (e: unknown) =>
          function ShellFailed(): never {
            throw e;
          },
      )
    : null;
  // The window's first frame goes out before the charts draw into it.
  holdChartFrames();
  const page = (
    <StrictMode>
      <ErrorBoundary>
        <LocaleProvider>
          <FirstRunGate
            shell={shell}
            render={(AppShell, firstRun) => <AppShell firstRun={firstRun} />}
          />
        </LocaleProvider>
      </ErrorBoundary>
    </StrictMode>
  );
  // A first run's notice is drawn here and now, ahead of whatever else waits for the page. The
  // application's shell renders as React schedules it, so that its effects wait for its paint,
  // and as a transition: React renders it in slices and lets the page take the core's answers in
  // between. The first page of the chart the window reopens with is then in before the shell is
  // committed, its metadata (asked for once its bars are in) included; rendered in one piece, the
  // shell kept both answers waiting, and the web view often painted the window while the chart
  // still waited for them, so the chart came a frame later.
  if (shell) startTransition(() => root.render(page));
  else flushSync(() => root.render(page));
}

void start();
