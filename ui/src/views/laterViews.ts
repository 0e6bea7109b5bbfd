// The views that the window's first paint does not show: the drawing menu and settings, the
// object tree, the data sources manager with its key guide and proxy dialog, the push channels
// with their guide, the legal documents, backup and restore, the software updates with their
// release notes, the symbol search, the shortcuts list, the indicator picker and settings, the
// formula editor, and the trade plan editor and desk. They are built into a chunk of their own
// (views/common/later.tsx).

export { DrawingMenu } from './drawings/DrawingMenu';
export { DrawingSettings } from './drawings/DrawingSettings';
export { ObjectTree } from './drawings/ObjectTree';
export { KeyGuidePage } from './settings/KeyGuide';
export { BackupDialog } from './settings/BackupDialog';
export { LegalDocument } from './settings/LegalDocument';
export { PushDialog } from './settings/PushDialog';
export { PushGuide, PushGuidePage } from './settings/PushGuide';
export { SourcesManager } from './settings/SourcesManager';
export { UpdatesDialog } from './settings/UpdatesDialog';
export { ShortcutsDialog } from './shell/ShortcutsDialog';
export { SymbolSearch } from './shell/SymbolSearch';
export { PlanEditor } from './plans/PlanEditor';
export { IndicatorPicker } from './indicators/IndicatorPicker';
export { IndicatorSettings } from './indicators/IndicatorSettings';
export { FormulaEditor } from './indicators/FormulaEditor';
export { TradeDesk } from './plans/TradeDesk';
