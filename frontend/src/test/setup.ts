// Test-run settings. The suites share a machine with builds and other suites, so waits for the
// page to settle get generous limits: a slow machine must not fail a correct test.
export {};

if (typeof document !== "undefined") {
  const { configure } = await import("@testing-library/react");
  configure({ asyncUtilTimeout: 10_000 });
}
