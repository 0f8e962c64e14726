// The Firebase Auth Emulator of the pinned firebase-tools, on loopback ports
// of this run's own choosing, for a demo- project: no login, no Java, no UI.
// Used by the real-SDK browser tests and by `./dev run` without a
// configuration file (tools/emulator_sign_in.mjs).
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync, readFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const firebaseTools = path.join(here, '..', 'node_modules', 'firebase-tools');
const firebaseCli = path.join(firebaseTools, 'lib', 'bin', 'firebase.js');

export const EMULATOR_PROJECT = 'demo-zelto-browser';

// The installed firebase-tools version, or null when it is not installed.
export function firebaseToolsVersion() {
  try {
    return JSON.parse(readFileSync(path.join(firebaseTools, 'package.json'), 'utf8')).version;
  } catch {
    return null;
  }
}

// A Firebase web app configuration for a demo- project: the emulator takes
// any API key, and a demo- project id keeps every call on the emulator.
export function demoConfig(projectId = EMULATOR_PROJECT) {
  return {
    apiKey: 'demo-api-key',
    authDomain: `${projectId}.firebaseapp.com`,
    projectId,
    storageBucket: `${projectId}.appspot.com`,
    messagingSenderId: '000000000000',
    appId: '1:000000000000:web:0000000000000000',
  };
}

// Fills in the emulator's "Add new account" form in its sign-in popup (a
// playwright Page) and signs in as that account through Google.
export async function addEmulatorAccount(popup, email, name) {
  await popup.waitForLoadState('domcontentloaded');
  await popup.click('#add-account-button');
  await popup.fill('#email-input', email);
  await popup.fill('#display-name-input', name);
  await popup.click('#sign-in');
}

// Ports below the usual ephemeral ranges (Linux 32768-60999, macOS and
// Windows from 49152 up). The emulator's ports are chosen here and bound by
// its own process a moment later; an ephemeral port could meanwhile become
// the local end of any connection another test makes (the flood tests open
// thousands), and the emulator would refuse to start.
const PORT_LOW = 20000;
const PORT_HIGH = 32767;

// Resolves with true when 127.0.0.1:port can be listened on just now.
function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A port outside the ephemeral range that is free just now and not in
// `taken`. Another process can still bind it before the emulator does, which
// startAuthEmulator answers by starting again on other ports.
async function freePort(taken) {
  for (;;) {
    const port = PORT_LOW + Math.floor(Math.random() * (PORT_HIGH - PORT_LOW + 1));
    if (!taken.includes(port) && await portIsFree(port)) return port;
  }
}

// How many times the emulator is started on fresh ports when it reports
// that one of its ports was taken.
const START_ATTEMPTS = 5;

// Starts the emulator and resolves once it answers as ready. Rejects when it
// exits first, is not ready within timeoutMs, or `signal` aborts; in each of
// those cases the emulator process has ended and its folder is gone. An exit
// because a port was taken between choosing and binding it starts it again
// on other ports, up to START_ATTEMPTS times in all.
export async function startAuthEmulator({ timeoutMs = 60000, projectId = EMULATOR_PROJECT, signal } = {}) {
  if (!existsSync(firebaseCli)) throw new Error(`${firebaseCli} is missing: run tests/browser/setup.sh`);
  const deadline = Date.now() + timeoutMs;
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce({ deadline, timeoutMs, projectId, signal });
    } catch (error) {
      if (!error.portTaken || attempt === START_ATTEMPTS) throw error;
    }
  }
}

async function startOnce({ deadline, timeoutMs, projectId, signal }) {
  signal?.throwIfAborted();
  const dir = mkdtempSync(path.join(os.tmpdir(), 'zelto-auth-emulator-'));
  const ports = [];
  for (let i = 0; i < 3; i++) ports.push(await freePort(ports));
  const [authPort, hubPort, loggingPort] = ports;
  writeFileSync(path.join(dir, 'firebase.json'), JSON.stringify({
    emulators: {
      singleProjectMode: true,
      auth: { host: '127.0.0.1', port: authPort },
      hub: { host: '127.0.0.1', port: hubPort },
      logging: { host: '127.0.0.1', port: loggingPort },
      ui: { enabled: false },
    },
  }, null, 2));
  const home = path.join(dir, 'home');
  const tmp = path.join(dir, 'tmp');
  mkdirSync(home);
  mkdirSync(tmp);
  const child = spawn(process.execPath, [firebaseCli, 'emulators:start', '--only', 'auth', '--project', projectId], {
    cwd: dir,
    // CI=true keeps the CLI from fetching its message of the day; its own
    // HOME and TMPDIR keep its config and hub locator apart from other runs.
    env: { ...process.env, CI: 'true', HOME: home, TMPDIR: tmp, NO_UPDATE_NOTIFIER: '1', FIREBASE_CLI_DISABLE_UPDATE_CHECK: 'true' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let gone = false;
  exited.then(() => { gone = true; });

  // Ends the emulator: SIGTERM lets it shut down; SIGKILL after 5 seconds.
  async function end() {
    if (!gone) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  }

  const base = `http://127.0.0.1:${authPort}`;
  for (;;) {
    if (gone) {
      await end();
      const error = new Error(`the auth emulator exited before it was ready:\n${log}`);
      // firebase-tools says "port taken" when a port it was given is bound.
      error.portTaken = /port taken/i.test(log);
      throw error;
    }
    if (signal?.aborted) {
      await end();
      throw new Error('the auth emulator was stopped before it was ready');
    }
    try {
      const response = await fetch(`${base}/`, { signal: AbortSignal.timeout(1000) });
      const body = await response.json();
      if (body.authEmulator && body.authEmulator.ready) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await end();
      throw new Error(`the auth emulator was not ready within ${timeoutMs} ms:\n${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }

  return {
    port: authPort,
    host: `localhost:${authPort}`,
    base,
    projectId,
    get log() { return log; },
    // Accounts that the emulator holds for the project.
    async accounts() {
      const response = await fetch(`${base}/identitytoolkit.googleapis.com/v1/projects/${projectId}/accounts:query`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: 'Bearer owner' },
        body: '{}',
        signal: AbortSignal.timeout(10000),
      });
      return (await response.json()).userInfo ?? [];
    },
    stop: end,
    debugLog() {
      const file = path.join(dir, 'firebase-debug.log');
      return existsSync(file) ? readFileSync(file, 'utf8') : '';
    },
  };
}
