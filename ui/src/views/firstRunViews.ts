// What a first start shows before the application: the legal notice, in a chunk of its own
// (views/common/later.tsx), so that a new user's first paint waits for the notice alone and not
// for the later views.

export { LegalFirstRun } from './settings/LegalView';
