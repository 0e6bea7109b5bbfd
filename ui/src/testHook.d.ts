/** True only in the end-to-end test build of the interface (vite.config.ts). */
declare const __NUVOR_TEST_HOOK__: boolean;
