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

export function chromiumPath() {
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not on PATH: run tests/browser/setup.sh');
  }
}

// Debian's chromium with a fresh profile of its own, which goes when the
// browser is closed; headless unless told otherwise (`./dev run` shows a
// window where there is a display).
export async function launchBrowser({ headless = true } = {}) {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless,
    // Playwright adds --no-sandbox itself when the sandbox is off; keep the
    // sandbox unless we run as root, where Chromium refuses it.
    chromiumSandbox: !root,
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

// sdk: 'scripted' (the modules under lib/scripted_sdk), 'real' (the
// firebase@12.1.0 package's own CDN modules), or a set of the module URLs
// that fail to load ({unavailable: [SDK_AUTH_URL]}) with the scripted rest.
export async function newContext(browser, { sdk = 'scripted', unavailable = [], viewport = { width: 1280, height: 800 }, deviceScaleFactor = 1, emulatorHost } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor });
  // Every step here takes well under a second; fail fast rather than after
  // Playwright's 30 seconds.
  context.setDefaultTimeout(10000);
  const blocked = [];
  let realApp;
  let realAuth;
  if (sdk === 'real') {
    realApp = readFileSync(path.join(realRoot, 'firebase-app.js'), 'utf8');
    realAuth = readFileSync(path.join(realRoot, 'firebase-auth.js'), 'utf8');
    // The real getAuth connects to the emulator named here, without any
    // change to the page. Without emulatorHost no defaults are set.
    if (emulatorHost) {
      await context.addInitScript((host) => {
        window.__FIREBASE_DEFAULTS__ = { emulatorHosts: { auth: host } };
      }, emulatorHost);
    }
  }
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    const parsed = new URL(url);
    const plain = `${parsed.origin}${parsed.pathname}`;
    if ((parsed.protocol === 'http:' || parsed.protocol === 'ws:') && LOOPBACK_HOSTS.has(parsed.hostname)) {
      return route.continue();
    }
    if ((plain === SDK_APP_URL || plain === SDK_AUTH_URL) && !unavailable.includes(plain)) {
      if (sdk === 'real') return route.fulfill(javascript(plain === SDK_APP_URL ? realApp : realAuth));
      return route.fulfill(javascript(plain === SDK_APP_URL ? scriptedApp : scriptedAuth));
    }
    if (plain === GAPI_URL_PREFIX && sdk === 'real') {
      return route.fulfill(javascript(gapiStandIn));
    }
    blocked.push(url);
    return route.abort('blockedbyclient');
  });
  return { context, blocked };
}
