// The browser side of `./dev run` without a configuration file: the Firebase
// Auth Emulator and a browser of its own (Chromium unless told), built from the browser tests'
// library (tests/browser/lib), for tools/host_app.py.
//
// Usage: node tools/emulator_sign_in.mjs --headless | --window [--browser ENGINE]
// ENGINE: chromium (the default), firefox or webkit (tests/browser/lib/engines.mjs).
//
// It talks to host_app.py in JSON lines. On standard output:
//   {"note":TEXT}                             what it is doing now
//   {"ready":{"firebaseConfig":{…},"emulator":URL}}
//                                             the emulator and the browser are up
//   {"signedIn":true}                         the page shows its confirmation
//   {"failed":{"step":TEXT,"message":TEXT}}   a step failed; it then stops
// On standard input it reads one line, {"open":URL}: the sign-in URL, which
// it opens in a fresh profile with the real Firebase SDK modules pointed at
// the emulator. With --headless it clicks "Continue with Google" and adds an
// account in the emulator's popup itself; with --window the person does.
//
// When standard input ends, or on SIGTERM, SIGINT or SIGHUP, it closes the
// browser, stops the emulator and exits, at any point of the run: host_app.py
// ends it that way, and a host that dies closes its standard input too.
import readline from 'node:readline';
import { launchEngine, ENGINES } from '../tests/browser/lib/engines.mjs';
import { startAuthEmulator, demoConfig, addEmulatorAccount, firebaseToolsVersion } from '../tests/browser/lib/emulator.mjs';
import { waitForSignedIn, READY_TEXT } from '../tests/browser/lib/page.mjs';

const PROJECT = 'demo-zelto-run';
const ACCOUNT = { email: 'ada.lovelace@example.com', name: 'Ada Lovelace' };
// The helper's sign-in session lasts 5 minutes; a person has that long.
const SIGN_IN_WINDOW_MS = 300000;

const [mode, option, engineName = 'chromium'] = process.argv.slice(2);
if ((process.argv.length !== 3 && process.argv.length !== 5) || (mode !== '--headless' && mode !== '--window') ||
    (option !== undefined && option !== '--browser') || !ENGINES.includes(engineName)) {
  process.stderr.write('usage: node tools/emulator_sign_in.mjs --headless | --window [--browser chromium|firefox|webkit]\n');
  process.exit(2);
}
const headless = mode === '--headless';
const BROWSER_NAME = { chromium: 'Chromium', firefox: 'Firefox', webkit: 'WebKit' }[engineName];

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}
const note = (text) => send({ note: text });

// Everything this process starts, so that stop() can end it from any point.
const aborter = new AbortController();
let emulatorStarting = null;
let browserStarting = null;
let stopping = null;

async function stop(code) {
  if (!stopping) {
    stopping = (async () => {
      aborter.abort();
      const [emulator, browser] = await Promise.allSettled([emulatorStarting, browserStarting]);
      await Promise.allSettled([
        browser.status === 'fulfilled' && browser.value ? browser.value.close() : null,
        emulator.status === 'fulfilled' && emulator.value ? emulator.value.stop() : null,
      ]);
      process.exit(code);
    })();
  }
  return stopping;
}

for (const name of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(name, () => stop(1));

// The one command from the host: the URL to open. Resolves with null when
// standard input ends first.
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const opened = new Promise((resolve) => {
  input.on('line', (line) => {
    try {
      const message = JSON.parse(line);
      if (typeof message.open === 'string') resolve(message.open);
    } catch {
      // not for us
    }
  });
  input.on('close', () => resolve(null));
});
input.on('close', () => stop(0));

let step = 'start';
async function run() {
  step = `start the Auth Emulator and ${BROWSER_NAME}`;
  const version = firebaseToolsVersion();
  if (!version) throw new Error('firebase-tools is not installed in tests/browser/node_modules: run tests/browser/setup.sh');
  note(`starting the Firebase Auth Emulator (firebase-tools ${version}, auth only, project ${PROJECT}) ` +
       `and ${BROWSER_NAME} (${headless ? 'headless: there is no display' : 'in a window'}, fresh profile)`);
  emulatorStarting = startAuthEmulator({ timeoutMs: 120000, projectId: PROJECT, signal: aborter.signal });
  browserStarting = launchEngine(engineName, { headless });
  const [emulator, browser] = await Promise.all([emulatorStarting, browserStarting]);
  note(`the Auth Emulator is ready at ${emulator.base}; ${BROWSER_NAME} ${browser.version} is running`);
  send({ ready: { firebaseConfig: demoConfig(PROJECT), emulator: emulator.base } });

  step = 'wait for the sign-in URL';
  const url = await opened;
  if (url === null) return;

  step = 'open the sign-in page';
  note(`opening ${url} with the Firebase SDK modules of the npm package firebase, pointed at the emulator`);
  const context = await browser.newContext({ sdk: 'real', emulatorHost: emulator.host });
  const { page } = await context.openPage(url);
  note(`the page is ready: "${READY_TEXT}"`);

  if (headless) {
    step = `click "${READY_TEXT}"`;
    note(`clicking "${READY_TEXT}"`);
    const popup = await context.clickForPopup(page, '#continue');

    step = "add an account in the emulator's popup";
    note(`the emulator's Google sign-in popup is open: adding the account ${ACCOUNT.name} <${ACCOUNT.email}>`);
    await addEmulatorAccount(popup, ACCOUNT.email, ACCOUNT.name);

    step = 'wait for the confirmation page';
    note('signed in at the emulator; waiting for the page to hand the credential to the helper');
    await waitForSignedIn(page, 30000);
  } else {
    step = `sign in in the ${BROWSER_NAME} window`;
    note(`in the ${BROWSER_NAME} window, click "${READY_TEXT}", then add or pick an account in the emulator's popup`);
    const closed = new Promise((resolve, reject) => {
      // Only Playwright's pages tell of their closing.
      page.once?.('close', () => reject(new Error('the sign-in page was closed before the sign-in completed')));
    });
    await Promise.race([waitForSignedIn(page, SIGN_IN_WINDOW_MS), closed]);
  }
  note('the page shows "Signed in to Zelto"');
  send({ signedIn: true });
  // The host ends this process by closing its standard input.
}

run().catch((error) => {
  if (stopping) return; // stopped on purpose while a step was under way
  // Playwright's messages carry a call log; the first lines say enough.
  const message = String(error && error.message ? error.message : error).split('\n').slice(0, 12).join('\n');
  send({ failed: { step, message } });
  stop(1);
});
