import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { EN } from '../src/locale/dictionaryEn';
import { ZH } from '../src/locale/dictionaryZh';
import { GRID_PRESETS } from '../src/workspace/workspace';
import { presetTextKey } from '../src/views/common/PresetButtons';
import { SHORTCUTS } from '../src/views/shell/shortcuts';

const SRC = join(__dirname, '..', 'src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

const files = sources(SRC).map((path) => ({ path, text: readFileSync(path, 'utf8') }));
const groups = new Set(Object.keys(ZH).map((k) => k.slice(0, k.indexOf('.'))));

// The keys of the groups that the shell, its menus and the tab bar show, as the dictionaries
// must hold them: every name of each group, no more and no fewer.
const SHELL_GROUPS: Record<string, string> = {
  brand: 'title detachedTitle',
  topbar:
    'searchTooltip timeframeAria timeframeHint indicators indicatorsLabel indicatorsTooltip ' +
    'alert newPlan alertTooltip layout layoutTooltip settings settingsTooltip syncing ' +
    'connected error snapshotTime live sim detachedBadge quiet quietTooltip stale staleTooltip',
  search:
    'unavailable retry noMatch tryCode placeholderPane placeholderWl all crypto us cn adjTag ' +
    'addWatchlist addWatchlistGroup removeWatchlist removeWatchlistGroup empty searching',
  tf:
    'moreTooltip secSeconds secMinutes secHours secDays secCustom pinTooltip deleteCustom unit ' +
    'addCustomTitle addBtn unitSec unitMin unitHour unitDay unitWeek unitMonth',
  toast:
    'detachedOpened detachFailed alreadyInGroup addedToGroup removedFromGroup workspaceSaved ' +
    'saveFailed invalidLayout workspaceLoaded timeframeChanged unsupportedTimeframe ' +
    'layoutPreset drawingLocked drawingSaveFailed',
  newTab:
    'title subtitle savedTemplates filterPlaceholder noTemplatesTitle noTemplatesHint noMatch ' +
    'quickStart openSymbol duplicatePrev',
  legend: 'hide show settings remove expand collapse collapseBtn count',
  link: 'NONE RED BLUE GREEN YELLOW PURPLE popoverTitle',
  tabs: 'barAria newTab newTabTitle closeTab tabHint',
  shortcuts: 'title nav draw layout',
  ind:
    'title searchPlaceholder tabBuiltIn tabTemplates secOverlay secOscillator activeCount add ' +
    'empty saveTplPlaceholder saveTpl saving secSavedTpl secPresetTpl presetTag indCount ' +
    'deleteTpl secParams secStyle themeUpDown resetDefaults remove done srcClose srcOpen ' +
    'srcHigh srcLow benchmarkLabel benchmarkSearch benchmarkSearching benchmarkEmpty maZeroHint',
  wl:
    'title reopen reopenTooltip countTooltip addSymbol newGroup renameGroup editMode doneEdit ' +
    'renameShort clearGroup deleteShort cannotDeleteLast groupHint pinTop collapse deleteGroup ' +
    'newGroupPlaceholder renameGroupPlaceholder ok colSymbol colPrice empty removeSymbol footer',
  quickTf: 'label hint',
  sources:
    'title close save clearKey keySet enabled disabled upstreamWs rateBudget lastSync pairCount ' +
    'waitingCatalog never lastError setEquity activeCount activeList available noActive ' +
    'formatsCrypto formatsUs formatsCn cryptoRouting channel autoFormat presetRights routing ' +
    'checking retrying checkingStream streamUnavailable streamTimeout healthy disconnected ' +
    'checkTimeout checkTiming enable disable remove chartDefault preferCharts preset bridge ' +
    'detecting added invalidAddress unsupported denied unreachable limited loading saveEnable ' +
    'apiAddress desktopOnly endpointPlaceholder apiKeySaved apiKeyOptional',
  draw:
    'railAria cursor groupTrend groupFib groupForecast groupShapes groupAnnotations ' +
    'groupPatterns secLines secChannels secForks secGann secArrows secCycles secFib ' +
    'secForecast secVolume secMeasure secBrush secShapes secPatterns secWaves magnetTitle ' +
    'magnetOff magnetWeak magnetStrong favToggle favStar undo redo hideAll showAll layers ' +
    'clearAll floatSettings floatLock floatUnlock floatHide floatShow floatDelete ' +
    'floatLockedTip listTitle listEmpty listLocked listHidden ctxSettings ctxLock ctxUnlock ' +
    'ctxHide ctxFront ctxBack ctxDelete ctxDeleteLocked modalTitle modalUnnamed modalSubtitle ' +
    'modalSecIdentity modalName modalNamePlaceholder modalSecAppearance modalColor ' +
    'modalWidth modalDash modalFill dashSolid dashDashed dashDotted modalText ' +
    'modalLockedProtected modalUnlocked modalHidden modalVisible modalSecVisTf modalAllTf ' +
    'modalDelete modalDone modalClose favDragTip',
  settings:
    'dialogAria tabChart tabLayout tabSystem priceScale scaleLinear scaleLog scalePct ' +
    'adjustment adjustmentHint adjNone adjQfq adjHfq candleStyle candleSolid candleHollow ' +
    'magnet magnetOff magnetWeak magnetStrong showVolume showHud resetView resetViewHint ' +
    'gridPresets paneCount preset1 preset2H preset2V preset4 preset6 preset8 activeLinkGroup ' +
    'linkGroupHint syncSymbol syncCrosshair syncTimeframe syncViewport multiScreen ' +
    'detachWindow windowMain windowExt closeDetached savedWorkspaces savePlaceholder save ' +
    'noWorkspaces current deleteWorkspace appearance themeDark priceColors greenUp redUp ' +
    'themeLight language langZh langEn watchlistToggle dataSources configure shortcuts ' +
    'secDisplay secTools',
};

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('the dictionaries', () => {
  it('hold the same keys in both languages, with the same placeholders and no empty text', () => {
    expect(Object.keys(EN).sort()).toEqual(Object.keys(ZH).sort());
    for (const key of Object.keys(ZH)) {
      expect(ZH[key].trim(), key).not.toBe('');
      expect(EN[key].trim(), key).not.toBe('');
      expect(placeholders(EN[key]), key).toEqual(placeholders(ZH[key]));
    }
  });

  it.each(Object.entries(SHELL_GROUPS))('hold every key of the "%s" group', (group, names) => {
    const expected = names.split(' ').map((n) => `${group}.${n}`);
    const held = Object.keys(ZH).filter((k) => k.startsWith(`${group}.`));
    expect(held.sort()).toEqual(expected.sort());
  });

  it('hold every key that a view looks up', () => {
    // Every quoted "group.name" of a dictionary group in the sources: `t('…')` calls and the
    // key tables that views pass to `t`.
    const used = new Map<string, string>();
    for (const { path, text } of files) {
      if (path.includes(`${join('src', 'locale')}`)) continue;
      for (const m of text.matchAll(/['"`]([A-Za-z]+)\.([A-Za-z0-9]+)['"`]/g))
        if (groups.has(m[1])) used.set(`${m[1]}.${m[2]}`, path);
      for (const m of text.matchAll(/\bt\(\s*'([^']+)'/g)) used.set(m[1], path);
    }
    const keys = [
      ...used.keys(),
      ...GRID_PRESETS.map((p) => presetTextKey(p.id)),
      ...SHORTCUTS.flatMap((s) => [s.column, s.textKey]),
    ];
    expect(keys.length).toBeGreaterThan(100);
    const missing = keys.filter((k) => !(k in ZH) || !(k in EN));
    expect(missing.map((k) => `${k} (${used.get(k) ?? 'table'})`)).toEqual([]);
  });

  it('leave no view outside the chart pane choosing its texts by locale inline', () => {
    const inline = files
      .filter(({ path }) => /src[\\/](views|workspace)[\\/]/.test(path))
      .filter(({ path }) => !/views[\\/]chart[\\/]/.test(path))
      .filter(({ text }) => /locale === 'zh'|\bzh \?/.test(text))
      .map(({ path }) => path);
    expect(inline).toEqual([]);
  });
});
