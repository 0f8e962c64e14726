// Debian Chromium through playwright-core, for the browser tests and for
// `./dev run`, with every request routed by URL: loopback goes through, the
// Firebase CDN modules and Google's API loader are served from here, and
// everything else is aborted, so nothing leaves this machine.
import { execFileSync } from 'node:child_process';
import { readFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const SDK_APP_URL = 'https://www.gstatic.com/firebasejs/12.1.0/firebase-app.js';
export const SDK_AUTH_URL = 'https://www.gstatic.com/firebasejs/12.1.0/firebase-auth.js';
export const GAPI_URL_PREFIX = 'https://apis.google.com/js/api.js';

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);
const SDK_HOSTS = new Set(['www.gstatic.com', 'apis.google.com']);

export function chromiumPath() {
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8', timeout: 5000 }).trim();
  } catch {
    throw new Error('chromium is not on PATH: run tests/browser/setup.sh');
  }
}

// Debian's chromium with a fresh profile of its own, which goes when the
// browser is closed; headless unless told otherwise (`./dev run` shows a
// window where there is a display). A browser that has not started within
// `timeout` ms fails the launch with Playwright's reason.
export async function launchBrowser({ headless = true, timeout = 30000 } = {}) {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless,
    timeout,
    // Playwright adds --no-sandbox itself when the sandbox is off; keep the
    // sandbox unless we run as root, where Chromium refuses it.
    chromiumSandbox: !root,
    // Playwright turns the popup blocker off; users have it on, and a
    // sign-in that only works without it proves nothing.
    ignoreDefaultArgs: ['--disable-popup-blocking'],
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      // Belt and braces: even a request that bypassed routing could not
      // resolve any name but localhost.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
  });
}

export function artifactsDir() {
  const dir = process.env.ZELTO_BROWSER_ARTIFACTS || path.join(process.cwd(), 'browser-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A route answer that serves `body` as a JavaScript module.
export function javascript(body) {
  return {
    status: 200,
    contentType: 'text/javascript; charset=utf-8',
    // The page at http://localhost:PORT imports these cross-origin as modules.
    headers: { 'access-control-allow-origin': '*', 'cache-control': 'no-store' },
    body,
  };
}

const scriptedApp = readFileSync(path.join(here, 'scripted_sdk', 'firebase-app.js'), 'utf8');
const scriptedAuth = readFileSync(path.join(here, 'scripted_sdk', 'firebase-auth.js'), 'utf8');
const gapiStandIn = readFileSync(path.join(here, 'gapi_stand_in.js'), 'utf8');
const realRoot = path.join(here, '..', 'node_modules', 'firebase');

// Where the real auth module is served when a thin module stands in its
// place (sdkModules with emulatorUrl).
export const SDK_AUTH_MODULE_URL = 'https://www.gstatic.com/firebasejs/12.1.0/firebase-auth.sdk.js';

// A module in place of firebase-auth.js that re-exports the real one (served
// at SDK_AUTH_MODULE_URL) and whose getAuth connects the SDK to the emulator
// at emulatorUrl unless the SDK has already connected to one. It names the
// emulator where nothing can be put on the page's global before it runs.
export function authModuleNamingEmulator(emulatorUrl) {
  const sdk = JSON.stringify(SDK_AUTH_MODULE_URL);
  return `import { getAuth as sdkGetAuth, connectAuthEmulator } from ${sdk};
export * from ${sdk};
export function getAuth(app) {
  const auth = sdkGetAuth(app);
  if (!auth.emulatorConfig) connectAuthEmulator(auth, ${JSON.stringify(emulatorUrl)}, { disableWarnings: true });
  return auth;
}
`;
}

// What a context serves in place of the CDN: a function from a URL (without
// its query) to a route answer, or null for a URL that must fail.
//   sdk: 'scripted' (the modules under lib/scripted_sdk), 'real' (the
//        firebase@12.1.0 package's own CDN modules)
//   unavailable: the module URLs that fail to load ({unavailable: [SDK_AUTH_URL]})
//   scriptedSetUp: what the scripted SDK's set-up meets (lib/scripted_sdk/firebase-app.js)
//   emulatorUrl: with the real SDK, name the emulator through
//        authModuleNamingEmulator rather than through the page's global
export function sdkModules({ sdk = 'scripted', unavailable = [], scriptedSetUp, emulatorUrl } = {}) {
  const modules = new Map();
  if (sdk === 'real') {
    const realAuth = readFileSync(path.join(realRoot, 'firebase-auth.js'), 'utf8');
    modules.set(SDK_APP_URL, readFileSync(path.join(realRoot, 'firebase-app.js'), 'utf8'));
    modules.set(GAPI_URL_PREFIX, gapiStandIn);
    if (emulatorUrl) {
      modules.set(SDK_AUTH_URL, authModuleNamingEmulator(emulatorUrl));
      modules.set(SDK_AUTH_MODULE_URL, realAuth);
    } else {
      modules.set(SDK_AUTH_URL, realAuth);
    }
  } else {
    const prefix = scriptedSetUp ? `globalThis.__scriptedSdkSetUp = ${JSON.stringify(scriptedSetUp)};\n` : '';
    modules.set(SDK_APP_URL, prefix + scriptedApp);
    modules.set(SDK_AUTH_URL, prefix + scriptedAuth);
  }
  for (const url of unavailable) modules.delete(url);
  return (plain) => (modules.has(plain) ? javascript(modules.get(plain)) : null);
}

// How long the answer to `url` is held back to stand for a user far from
// Google: delayMs for the hosts of the SDK that the tests serve (the CDN
// modules, the API loader), nothing for loopback. The auth domain's stand-in,
// the emulator on loopback, answers at once: its helper frame loads the API
// loader once more, and the SDK gives that frame 5 s in all.
export function networkDelay({ delayMs = 0 } = {}) {
  return (url) => (delayMs && SDK_HOSTS.has(new URL(url).hostname) ? delayMs : 0);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether a request may go through untouched: plain HTTP or WebSocket to
// loopback.
export function isLoopbackUrl(parsed) {
  return (parsed.protocol === 'http:' || parsed.protocol === 'ws:') && LOOPBACK_HOSTS.has(parsed.hostname);
}

// A fresh Chromium context whose requests are routed as the file's head
// says; the options are sdkModules'. With the real SDK and emulatorHost the
// page's global names the emulator before the page runs; without it no
// defaults are set. networkDelayMs holds back the answers of the SDK's hosts
// (networkDelay).
export async function newContext(browser, { viewport = { width: 1280, height: 800 }, deviceScaleFactor = 1, emulatorHost, networkDelayMs = 0, ...modules } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor });
  // Every step here takes well under a second; fail fast rather than after
  // Playwright's 30 seconds.
  context.setDefaultTimeout(10000);
  const blocked = [];
  if (modules.sdk === 'real' && emulatorHost) {
    await context.addInitScript((host) => {
      window.__FIREBASE_DEFAULTS__ = { emulatorHosts: { auth: host } };
    }, emulatorHost);
  }
  const serve = sdkModules(modules);
  const delay = networkDelay({ delayMs: networkDelayMs });
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    const parsed = new URL(url);
    const wait = delay(url);
    if (wait) await sleep(wait);
    if (isLoopbackUrl(parsed)) return route.continue();
    const answer = serve(`${parsed.origin}${parsed.pathname}`);
    if (answer) return route.fulfill(answer);
    blocked.push(url);
    return route.abort('blockedbyclient');
  });
  return { context, blocked };
}
