/** True in the test builds of the interface, where the engine's container carries it as `__kxEngine`. */
declare const __NUVOR_ENGINE_HANDLE__: boolean;
