// node:test hooks shared by the test files that sign in against the Auth
// Emulator.
import { before, after } from 'node:test';
import { launchEngine, ENGINE } from './engines.mjs';
import { startAuthEmulator } from './emulator.mjs';

// Registers node:test hooks that start the Auth Emulator and a browser engine
// (lib/engines.mjs; the file's ENGINE unless told) once for a test file and
// stop both afterwards. Both are kept even when the
// other fails, so that the after hook stops whichever did start and the run
// ends instead of hanging on it. The returned record's `emulator` and
// `browser` are set once the before hook has run.
export function useEmulatorAndBrowser(engine = ENGINE) {
  const started = { emulator: undefined, browser: undefined };
  before(async () => {
    const [emulator, browser] = await Promise.allSettled([
      startAuthEmulator({ timeoutMs: 120000 }),
      launchEngine(engine),
    ]);
    if (emulator.status === 'fulfilled') started.emulator = emulator.value;
    if (browser.status === 'fulfilled') started.browser = browser.value;
    // Both reasons, when both failed: one can hide the other.
    const failed = [emulator, browser].filter((outcome) => outcome.status === 'rejected').map((outcome) => outcome.reason);
    if (failed.length === 1) throw failed[0];
    if (failed.length) throw new Error(failed.map((reason) => String(reason && reason.message ? reason.message : reason)).join('\n'));
  });
  after(async () => {
    // Each ends within its own deadline (lib/engines.mjs, lib/emulator.mjs).
    try {
      await started.browser?.close();
    } finally {
      await started.emulator?.stop();
    }
  });
  return started;
}
