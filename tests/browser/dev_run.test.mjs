// `./dev run` with no argument (or only `--browser firefox|webkit`, as
// ZELTO_BROWSER_ENGINE says), started the way a person starts it on a
// machine without a display: it must sign in against the Firebase Auth
// Emulator by itself, print the event line with the emulator's Google
// credential and exit 0, and leave nothing running, both when it ends by
// itself and when Ctrl-C cuts it short halfway.
//
// What it started is told apart by a mark in the environment: every process
// below `./dev run` inherits it (the helper, the browser driver, the emulator,
// the browser and all of its own processes, Xvfb and WebKitWebDriver for
// WebKit), and nothing else carries it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const MARK = 'ZELTO_DEV_RUN_TEST_MARK';
const ENGINE = process.env.ZELTO_BROWSER_ENGINE || 'chromium';
const DEV_RUN_ARGS = ENGINE === 'chromium' ? ['run'] : ['run', '--browser', ENGINE];
// What the run calls the engine, and the browser's own program. WebKit's
// MiniBrowser starts only once the page is opened, WebKitWebDriver before.
const BROWSERS = {
  chromium: { name: 'Chromium', program: /chromium/ },
  firefox: { name: 'Firefox', program: /firefox-esr/ },
  webkit: { name: 'WebKit', program: /WebKitWebDriver/, page: /MiniBrowser/ },
};
const BROWSER = BROWSERS[ENGINE];
const EXIT_TIMEOUT_MS = 240000;

// The processes alive now whose environment holds the mark, with their
// command lines.
function marked(value) {
  const needle = Buffer.from(`\0${MARK}=${value}\0`);
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let environ;
    try {
      environ = Buffer.concat([Buffer.from('\0'), readFileSync(`/proc/${entry}/environ`)]);
    } catch {
      continue; // gone meanwhile, or not ours to read
    }
    if (!environ.includes(needle)) continue;
    let command = '';
    try {
      command = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ').trim();
    } catch {
      // gone meanwhile
    }
    found.push({ pid: Number(entry), command });
  }
  return found;
}

// Starts `./dev run` in a process group of its own, as a terminal starts a
// foreground job, with no display and standard input from /dev/null. Every
// line it writes is kept, and every marked process seen while it runs.
function startDevRun() {
  const mark = randomUUID();
  const env = { ...process.env, [MARK]: mark };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(path.join(root, 'dev'), DEV_RUN_ARGS, {
    cwd: root,
    env,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, mark, stdout: [], stderr: [], seen: new Map(), waiters: [] };
  const wake = () => { for (const waiter of [...run.waiters]) waiter(); };
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => { run.stdout.push(line); wake(); });
  readline.createInterface({ input: child.stderr, crlfDelay: Infinity }).on('line', (line) => { run.stderr.push(line); wake(); });
  const watch = setInterval(() => {
    for (const { pid, command } of marked(mark)) run.seen.set(pid, command);
  }, 250);
  run.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      clearInterval(watch);
      // Both pipes are read to their end before the status is looked at.
      setImmediate(() => { wake(); resolve({ code, signal }); });
    });
  });
  run.output = () => `standard output:\n${run.stdout.join('\n')}\nstandard error:\n${run.stderr.join('\n')}`;
  return run;
}

// Resolves with the first line of standard error that matches pattern.
function waitForRemark(run, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const line = run.stderr.find((item) => pattern.test(item));
      if (line !== undefined) {
        finish();
        resolve(line);
      } else if (run.child.exitCode !== null || run.child.signalCode !== null) {
        finish();
        reject(new Error(`./dev run ended before writing ${pattern}\n${run.output()}`));
      }
    };
    const timer = setTimeout(() => { finish(); reject(new Error(`no ${pattern} within ${timeoutMs} ms\n${run.output()}`)); }, timeoutMs);
    const finish = () => {
      clearTimeout(timer);
      const index = run.waiters.indexOf(check);
      if (index >= 0) run.waiters.splice(index, 1);
    };
    run.waiters.push(check);
    check();
  });
}

async function waitForExit(run) {
  let timer;
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`./dev run did not end within ${EXIT_TIMEOUT_MS} ms\n${run.output()}`)), EXIT_TIMEOUT_MS);
  });
  try {
    return await Promise.race([run.exited, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// After the checks: whatever is still running of a failed run goes.
function cleanUp(run) {
  if (run.child.exitCode === null && run.child.signalCode === null) {
    try { process.kill(-run.child.pid, 'SIGKILL'); } catch { /* gone */ }
  }
  for (const { pid } of marked(run.mark)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

function events(run) {
  return run.stdout
    .filter((line) => line.startsWith('{'))
    .map((line) => JSON.parse(line))
    .filter((message) => message.event === 'desktop-oauth-callback');
}

function sentRequest(run) {
  const prefix = 'host_app: sent: ';
  const line = run.stderr.find((item) => item.startsWith(prefix));
  assert.ok(line, `the request is on standard error\n${run.output()}`);
  return JSON.parse(line.slice(prefix.length));
}

// The three kinds of process that an emulator sign-in needs, among commands.
function assertSignInProcesses(commands, output) {
  const wanted = {
    'zelto-native': /\/zelto-native$/,
    [BROWSER.name]: BROWSER.program,
    'the Auth Emulator': /firebase\.js emulators:start --only auth/,
  };
  for (const [what, pattern] of Object.entries(wanted)) {
    assert.ok(commands.some((command) => pattern.test(command)), `${what} among ${JSON.stringify(commands, null, 1)}\n${output}`);
  }
}

const onLinux = existsSync('/proc/self/environ');

test(`./dev ${DEV_RUN_ARGS.join(' ')} signs in against the Auth Emulator and exits 0`, { skip: !onLinux && 'needs /proc', timeout: EXIT_TIMEOUT_MS + 30000 }, async (t) => {
  const run = startDevRun();
  t.after(() => cleanUp(run));
  const { code, signal } = await waitForExit(run);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, run.output());

  const request = sentRequest(run);
  assert.equal(request.command, 'start_desktop_oauth');
  assert.match(request.args.firebaseConfig.projectId, /^demo-/);
  const found = events(run);
  assert.equal(found.length, 1, run.output());
  const [event] = found;
  assert.equal(event.payload.provider, 'google');
  assert.equal(event.payload.state, request.args.state);
  assert.equal(event.payload.credential.providerId, 'google.com');
  assert.equal(event.payload.credential.signInMethod, 'google.com');
  assert.equal(typeof event.payload.credential.idToken, 'string');
  assert.ok(run.stderr.some((line) => /^host_app: sign-in completed/.test(line)), run.output());
  assert.ok(!run.stderr.some((line) => /FAILED/.test(line)), run.output());

  // The set-up's closing line names the engine of this run, and no other.
  const setUp = run.stdout.find((line) => line.startsWith('tests/browser/setup.sh: browser steps run under '));
  assert.ok(setUp, `the set-up's closing line is on standard output\n${run.output()}`);
  for (const { name } of Object.values(BROWSERS)) {
    assert.equal(setUp.includes(name), name === BROWSER.name, `${name} in ${JSON.stringify(setUp)}`);
  }

  // It did start them all, and the mark did show them ...
  assertSignInProcesses([...run.seen.values()], run.output());
  if (BROWSER.page) assert.ok([...run.seen.values()].some((command) => BROWSER.page.test(command)), run.output());
  // ... and none of them is left.
  assert.deepEqual(marked(run.mark), [], run.output());
});

test(`Ctrl-C halfway through ./dev ${DEV_RUN_ARGS.join(' ')} stops everything it started`, { skip: !onLinux && 'needs /proc', timeout: EXIT_TIMEOUT_MS + 30000 }, async (t) => {
  const run = startDevRun();
  t.after(() => cleanUp(run));
  // The browser is about to open the sign-in page: the helper, the
  // emulator and the browser are all running.
  await waitForRemark(run, /^host_app: opening http:\/\/localhost:[0-9]+\//, EXIT_TIMEOUT_MS);
  const during = marked(run.mark).map((item) => item.command);
  assertSignInProcesses(during, run.output());

  // What a terminal does on Ctrl-C: SIGINT to the whole foreground job.
  process.kill(-run.child.pid, 'SIGINT');
  const { code, signal } = await waitForExit(run);
  assert.deepEqual({ code, signal }, { code: 130, signal: null }, run.output());
  assert.deepEqual(events(run), [], run.output());
  assert.ok(run.stderr.some((line) => line.startsWith(`host_app: interrupted at step 'sign in in ${BROWSER.name}'`)), run.output());
  assert.ok(run.stderr.some((line) => line === 'host_app: everything this run started has ended'), run.output());
  assert.deepEqual(marked(run.mark), [], run.output());
});
