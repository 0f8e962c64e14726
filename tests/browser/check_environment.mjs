// Checks, before the browser tests run, that what they need is in place, and
// says plainly what is missing: Node 20+, the pinned npm packages, Debian's
// chromium, firefox-esr, WebKitGTK's driver and MiniBrowser, Xvfb, openssl
// and the built zelto-native.
import { execFileSync } from 'node:child_process';
import { accessSync, constants, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const problems = [];

const major = Number(process.versions.node.split('.')[0]);
if (major < 20) problems.push(`Node.js 20 or later is needed by the pinned playwright-core and firebase-tools; this is ${process.version}`);

const pinned = JSON.parse(readFileSync(path.join(here, 'package.json'), 'utf8')).devDependencies;
for (const [name, version] of Object.entries(pinned)) {
  try {
    const installed = JSON.parse(readFileSync(path.join(here, 'node_modules', name, 'package.json'), 'utf8')).version;
    if (installed !== version) problems.push(`${name} ${installed} is installed, ${version} is pinned`);
  } catch {
    problems.push(`${name}@${version} is not installed in ${path.join(here, 'node_modules')}`);
  }
}

try {
  const version = execFileSync('sh', ['-c', 'chromium --version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  console.log(`chromium: ${version}`);
} catch {
  problems.push('chromium is not on PATH (or does not start)');
}

// Firefox and WebKit (lib/engines.mjs), and what WebKit runs under.
const engines = [
  ['firefox-esr', 'firefox-esr --version'],
  ['WebKitWebDriver (webkit2gtk-driver)', 'command -v WebKitWebDriver'],
  ['MiniBrowser (libwebkit2gtk-4.1-0)', 'ls /usr/lib/*-linux-gnu/webkit2gtk-4.1/MiniBrowser /usr/lib/webkit2gtk-4.1/MiniBrowser 2>/dev/null | head -n 1 | grep .'],
  ['Xvfb (xvfb)', 'command -v Xvfb'],
  ['openssl', 'openssl version'],
];
for (const [what, command] of engines) {
  try {
    const found = execFileSync('sh', ['-c', command], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    console.log(`${what}: ${found}`);
  } catch {
    problems.push(`${what} is missing`);
  }
}

const binary = process.env.ZELTO_NATIVE_BINARY;
if (!binary) {
  problems.push('ZELTO_NATIVE_BINARY is not set (CTest sets it to the built zelto-native)');
} else {
  try {
    accessSync(binary, constants.X_OK);
    console.log(`zelto-native: ${binary}`);
  } catch {
    problems.push(`${binary} does not exist or is not executable: build the zelto-native target first`);
  }
}

if (problems.length) {
  for (const problem of problems) console.error(`browser tests: ${problem}`);
  console.error('browser tests: run tests/browser/setup.sh (or ./dev setup) to install what they need');
  process.exit(1);
}
console.log(`node: ${process.version}; packages: ${Object.entries(pinned).map(([n, v]) => `${n}@${v}`).join(', ')}`);
