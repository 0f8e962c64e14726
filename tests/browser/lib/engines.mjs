// The three browser engines a Mac user signs in with, behind one small
// interface for the tests and `./dev run`:
//   chromium: Debian's chromium through playwright-core (lib/browser.mjs),
//             with its popup blocker on
//   firefox:  Debian's firefox-esr through puppeteer-core over WebDriver BiDi,
//             with its popup blocker on
//   webkit:   WebKitGTK's MiniBrowser through WebKitWebDriver (started here,
//             driven by selenium-webdriver's usingServer), at its default
//             popup policy, under an Xvfb of its own when there is no display
// Firefox and WebKit send every request through a loopback proxy
// (lib/proxy.mjs) that forwards loopback, serves the CDN modules and refuses
// everything else; Chromium routes requests itself.
//
// launchEngine(name) gives { name, version, newContext(options), close() };
// newContext takes sdkModules' options with viewport, emulatorHost and
// emulatorUrl, and gives { openPage(url, { waitForReady }), clickForPopup(page,
// selector), responses(pattern), blocked, close() }; responses gives the JSON
// bodies of the loopback replies whose URL matches, in order. Pages answer evaluate(fn, arg),
// waitForFunction(fn, arg, { timeout }), click, fill, title, url,
// screenshot({ path }), waitForLoadState and close, as Playwright's do.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import puppeteer from 'puppeteer-core';
import { Builder, By } from 'selenium-webdriver';
import { launchBrowser, newContext as newChromiumContext, sdkModules, networkDelay } from './browser.mjs';
import { openPage as openChromiumPage, waitForButtonText, READY_TEXT, READY_WITHIN_MS } from './page.mjs';
import { startProxy } from './proxy.mjs';
import { withDeadline, endChild } from './deadline.mjs';

export const ENGINES = ['chromium', 'firefox', 'webkit'];
// The engine a test file runs in: CTest names it, Chromium by default.
export const ENGINE = process.env.ZELTO_BROWSER_ENGINE || 'chromium';

const DEFAULT_VIEWPORT = { width: 1280, height: 800 };
const execFileAsync = promisify(execFile);
// How long a browser may take to start or to close, and a driver to answer
// one command (a page load or a script takes up to 30 s of it).
const LAUNCH_MS = 30000;
const CLOSE_MS = 15000;
const COMMAND_MS = 45000;

function commandPath(name) {
  try {
    return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8', timeout: 5000 }).trim();
  } catch {
    return null;
  }
}

// Where Debian's webkit2gtk-driver and libwebkit2gtk-4.1-0 put their programs.
export function webkitPaths() {
  const driver = commandPath('WebKitWebDriver');
  const candidates = ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib']
    .map((dir) => `${dir}/webkit2gtk-4.1/MiniBrowser`);
  return { driver, miniBrowser: candidates.find((file) => existsSync(file)) ?? null };
}

export function firefoxPath() {
  return commandPath('firefox-esr') ?? commandPath('firefox');
}

export async function launchEngine(name = ENGINE, { headless = true } = {}) {
  if (name === 'chromium') return launchChromium({ headless });
  if (name === 'firefox') return launchFirefox({ headless });
  if (name === 'webkit') return launchWebKit({ headless });
  throw new Error(`unknown browser engine ${JSON.stringify(name)}: one of ${ENGINES.join(', ')}`);
}

// The JSON bodies of the proxied replies since `start` whose URL matches.
async function proxiedResponses(proxy, start, pattern) {
  const entries = proxy.traffic.slice(start).filter((entry) => entry.method !== 'OPTIONS' && pattern.test(entry.url));
  await withDeadline(Promise.all(entries.map((entry) => entry.done)), COMMAND_MS, `the listener's replies to ${pattern}`);
  return Promise.all(entries.map(async (entry) => JSON.parse((await entry.response.body()).toString('utf8'))));
}

// Opens url and records what the page asks of the listener, from the
// proxy's records: { page, response, traffic, errors, callbacks() }. The
// traffic is the listener port's since the page was opened, a later page's
// of the same context included.
async function openThroughProxy(page, proxy, url, errors, { waitForReady = true } = {}) {
  const port = new URL(url).port;
  const start = proxy.traffic.length;
  await page.goto(url);
  const traffic = () => proxy.traffic.slice(start).filter((entry) => entry.port === port);
  const first = traffic().find((entry) => entry.method === 'GET' && entry.path === '/');
  if (first) await withDeadline(first.done, COMMAND_MS, `the reply to GET ${url}`);
  if (waitForReady) await waitForButtonText(page, READY_TEXT, READY_WITHIN_MS);
  return {
    page,
    response: first?.response ?? null,
    get traffic() { return traffic(); },
    errors,
    callbacks: () => traffic().filter((entry) => entry.path === '/callback'),
  };
}

// ---- Chromium --------------------------------------------------------------

async function launchChromium({ headless }) {
  const browser = await launchBrowser({ headless, timeout: LAUNCH_MS });
  return {
    name: 'chromium',
    version: browser.version(),
    browser,
    async newContext(options = {}) {
      const { context, blocked } = await newChromiumContext(browser, options);
      const replies = [];
      context.on('response', (response) => replies.push(response));
      return {
        responses: (pattern) => Promise.all(replies.filter((reply) => pattern.test(reply.url())).map((reply) => reply.json())),
        blocked,
        context,
        openPage: (url, opts) => openChromiumPage(context, url, opts),
        async clickForPopup(page, selector) {
          const [popup] = await Promise.all([page.waitForEvent('popup'), page.click(selector)]);
          return popup;
        },
        close: () => withDeadline(context.close(), CLOSE_MS, 'Chromium closing a context'),
      };
    },
    close: () => withDeadline(browser.close(), CLOSE_MS, 'Chromium closing', () => browser.process?.()?.kill('SIGKILL')),
  };
}

// ---- Firefox ---------------------------------------------------------------

// Firefox's own calls home, refused by the proxy like everything else, are
// kept apart from what the pages asked for.
const FIREFOX_PREFERENCES = {
  'network.proxy.type': 1,
  'network.proxy.share_proxy_settings': false,
  // Loopback through the proxy too, so that it sees what the page asks of
  // the listener.
  'network.proxy.allow_hijacking_localhost': true,
  'network.proxy.no_proxies_on': '',
  'network.trr.mode': 5,
  // puppeteer turns the popup blocker off; users have it on.
  'dom.disable_open_during_load': true,
  'services.settings.server': 'data:,#remote-settings-dummy/v1',
  'network.connectivity-service.enabled': false,
  'network.captive-portal-service.enabled': false,
};

// Where Firefox itself calls home (remote settings, add-ons, telemetry),
// whatever page is open; refused like everything else, and kept apart.
const FIREFOX_OWN_HOSTS = /^https?:\/\/[^/]*\.(mozilla\.(com|org|net)|firefox\.com|mozaws\.net)(:[0-9]+)?\//;

function puppeteerPage(page) {
  return {
    raw: page,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitForFunction: (fn, arg, { timeout = 10000 } = {}) => page.waitForFunction(fn, { timeout, polling: 50 }, arg),
    click: (selector) => page.click(selector),
    fill: (selector, text) => page.locator(selector).fill(text),
    title: () => page.title(),
    url: () => page.url(),
    goto: (url) => page.goto(url),
    screenshot: ({ path }) => page.screenshot({ path }),
    waitForLoadState: () => page.waitForFunction(() => document.readyState !== 'loading', { timeout: 10000 }),
    close: () => page.close(),
  };
}

async function launchFirefox({ headless }) {
  const executablePath = firefoxPath();
  if (!executablePath) throw new Error('firefox-esr is not on PATH: run tests/browser/setup.sh');
  // One proxy for the browser as a whole; the pages' share of it is told
  // apart by the listener's port.
  const pages = { serve: () => null, blocked: [], delay: () => 0 };
  const calledHome = [];
  const proxy = await startProxy({
    serve: (url) => pages.serve(url.split('?')[0]),
    delay: (url) => pages.delay(url),
    onBlocked: (url) => (FIREFOX_OWN_HOSTS.test(url) ? calledHome : pages.blocked).push(url),
  });
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath,
      headless,
      acceptInsecureCerts: true,
      timeout: LAUNCH_MS,
      protocolTimeout: 30000,
      extraPrefsFirefox: {
        ...FIREFOX_PREFERENCES,
        'network.proxy.http': '127.0.0.1',
        'network.proxy.http_port': proxy.port,
        'network.proxy.ssl': '127.0.0.1',
        'network.proxy.ssl_port': proxy.port,
      },
    });
  } catch (error) {
    await proxy.close();
    throw error;
  }
  let version;
  try {
    version = await browser.version();
  } catch (error) {
    await withDeadline(browser.close(), CLOSE_MS, 'Firefox closing', () => browser.process()?.kill('SIGKILL')).catch(() => {});
    await proxy.close();
    throw error;
  }
  let open = 0;
  return {
    name: 'firefox',
    version,
    proxy,
    calledHome,
    async newContext({ viewport = DEFAULT_VIEWPORT, emulatorHost, emulatorUrl, networkDelayMs = 0, ...modules } = {}) {
      // Contexts are used one at a time: each serves its own modules.
      open += 1;
      if (open > 1) throw new Error('one Firefox context at a time');
      const serve = sdkModules({ ...modules, emulatorUrl: emulatorUrl ?? (emulatorHost && `http://${emulatorHost}`) });
      const blocked = [];
      pages.serve = serve;
      pages.blocked = blocked;
      pages.delay = networkDelay({ delayMs: networkDelayMs });
      const context = await browser.createBrowserContext();
      const start = proxy.traffic.length;
      const errors = [];
      const wrap = async (page) => {
        await page.setViewport(viewport);
        page.on('pageerror', (error) => errors.push(String(error && error.stack ? error.stack : error)));
        return puppeteerPage(page);
      };
      return {
        blocked,
        responses: (pattern) => proxiedResponses(proxy, start, pattern),
        async openPage(url, opts) {
          const page = await wrap(await context.newPage());
          return openThroughProxy(page, proxy, url, errors, opts);
        },
        async clickForPopup(page, selector) {
          const popup = new Promise((resolve) => page.raw.once('popup', resolve));
          await page.click(selector);
          const opened = await Promise.race([popup, new Promise((resolve) => setTimeout(resolve, 10000, null))]);
          if (!opened) throw new Error('no popup opened within 10 s');
          return puppeteerPage(opened);
        },
        async close() {
          open -= 1;
          pages.serve = () => null;
          pages.blocked = [];
          pages.delay = () => 0;
          await withDeadline(context.close(), CLOSE_MS, 'Firefox closing a context');
        },
      };
    },
    async close() {
      try {
        await withDeadline(browser.close(), CLOSE_MS, 'Firefox closing', () => browser.process()?.kill('SIGKILL'));
      } finally {
        await proxy.close();
      }
    },
  };
}

// ---- WebKit ----------------------------------------------------------------

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// An Xvfb on a display number of its own choosing.
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const display = await withDeadline(new Promise((resolve, reject) => {
    child.stdio[3].once('data', (chunk) => resolve(`:${String(chunk).trim()}`));
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${log}`)));
  }), 10000, 'Xvfb naming its display', () => child.kill('SIGKILL'));
  return { display, stop: () => endChild(child) };
}

async function startWebKitDriver(display) {
  const { driver } = webkitPaths();
  const port = await freeLoopbackPort();
  const child = spawn(driver, [`--port=${port}`, '--host=127.0.0.1'], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 10000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}: ${log}`);
    try {
      const response = await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) });
      if (response.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`WebKitWebDriver did not answer within 10 s: ${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { url, stop: () => endChild(child), log: () => log };
}

// The WebDriver script that runs fn(arg) in the page and reports its value
// or its failure.
function evaluationScript(fn) {
  return `const done = arguments[arguments.length - 1];
Promise.resolve().then(() => (${fn})(arguments[0])).then(
  (value) => done({ value: value === undefined ? null : value }),
  (error) => done({ error: String(error && error.stack ? error.stack : error) }));`;
}

// One page (top-level window) of a WebDriver session. Classic WebDriver
// acts on one window at a time, so every step runs in turn on the session
// and first switches to its page's window.
function webdriverPage(session, handle) {
  const { driver } = session;
  // `what` names the command for its deadline.
  const run = (what, work) => {
    const step = session.queue.then(() => withDeadline((async () => {
      if (session.current !== handle) {
        await driver.switchTo().window(handle);
        session.current = handle;
      }
      return work();
    })(), COMMAND_MS, `WebKitWebDriver: ${what}`));
    session.queue = step.catch(() => {});
    return step;
  };
  const page = {
    handle,
    async evaluate(fn, arg) {
      const result = await run('running a script in the page', () => driver.executeAsyncScript(evaluationScript(fn), arg ?? null));
      if (result && 'error' in result) throw new Error(result.error);
      return result ? result.value : null;
    },
    async waitForFunction(fn, arg, { timeout = 10000 } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const value = await page.evaluate(fn, arg).catch(() => null);
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`waitForFunction: not true within ${timeout} ms: ${fn}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    click: (selector) => run(`clicking ${selector}`, async () => (await driver.findElement(By.css(selector))).click()),
    fill: (selector, text) => run(`filling in ${selector}`, async () => {
      const element = await driver.findElement(By.css(selector));
      await element.clear();
      await element.sendKeys(text);
    }),
    title: () => run('reading the title', () => driver.getTitle()),
    url: () => run('reading the URL', () => driver.getCurrentUrl()),
    goto: (url) => run(`loading ${url}`, () => driver.get(url)),
    // WebKitGTK hands over the last frame it painted: let it paint the
    // page as it is now first.
    async screenshot({ path }) {
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await run('taking a screenshot', async () => writeFileSync(path, Buffer.from(await driver.takeScreenshot(), 'base64')));
    },
    waitForLoadState: () => page.waitForFunction(() => document.readyState !== 'loading'),
    close: () => run('closing a window', async () => {
      await driver.close();
      session.current = null;
    }),
  };
  return page;
}

// Sets the size of the page's viewport (not the window's, which holds
// MiniBrowser's toolbar too).
async function setViewport(driver, { width, height }) {
  const window = driver.manage().window();
  await window.setRect({ width, height });
  for (let i = 0; i < 3; i++) {
    const [innerWidth, innerHeight] = await driver.executeScript('return [innerWidth, innerHeight]');
    if (innerWidth === width && innerHeight === height) return;
    const rect = await window.getRect();
    await window.setRect({ width: rect.width + width - innerWidth, height: rect.height + height - innerHeight });
  }
  const inner = await driver.executeScript('return [innerWidth, innerHeight]');
  throw new Error(`MiniBrowser's viewport is ${inner.join('x')}, not ${width}x${height}`);
}

// What MiniBrowser says when the port its driver chose for it is taken.
const INSPECTOR_PORT_TAKEN = /Failed to start remote inspector server[^\n]*Address already in use/;
const SESSION_ATTEMPTS = 3;

// Ends a WebDriver session and its MiniBrowser. A failed quit (a session
// already gone) is no failure; one that does not answer is.
function quitSession(driver) {
  return withDeadline(driver.quit().catch(() => {}), CLOSE_MS, 'WebKitWebDriver ending the MiniBrowser session');
}

async function launchWebKit({ headless }) {
  const { driver: driverPath, miniBrowser } = webkitPaths();
  if (!driverPath || !miniBrowser) throw new Error('WebKitWebDriver or MiniBrowser is missing: run tests/browser/setup.sh (webkit2gtk-driver, libwebkit2gtk-4.1-0)');
  // MiniBrowser has no headless mode: without a display (or when asked to
  // stay out of sight) it gets an Xvfb of its own.
  const xvfb = headless || !process.env.DISPLAY ? await startXvfb() : null;
  // Whatever fails from here on ends what was started, or its pipes would
  // keep this process alive after the tests.
  let server;
  let version;
  try {
    server = await startWebKitDriver(xvfb ? xvfb.display : process.env.DISPLAY);
    version = (await execFileAsync(miniBrowser, ['--version'], {
      encoding: 'utf8', timeout: 10000, env: { ...process.env, DISPLAY: xvfb ? xvfb.display : process.env.DISPLAY },
    })).stdout.trim();
  } catch (error) {
    await server?.stop();
    await xvfb?.stop();
    throw new Error(`WebKit did not start: ${error.message}`);
  }
  const sessions = new Set();

  // WebKitWebDriver picks a free loopback port for MiniBrowser's inspector
  // server, and MiniBrowser binds it a moment later; another process (a
  // flood of loopback connections, say) can take the port in between, and
  // then the session never starts and the driver answers nothing more. Such
  // a session is started again through a fresh WebKitWebDriver, on a port of
  // its own choosing, up to SESSION_ATTEMPTS times in all.
  const startSession = async (capabilities) => {
    for (let attempt = 1; ; attempt++) {
      const logStart = server.log().length;
      const building = new Builder().usingServer(server.url).withCapabilities(capabilities).build();
      let watch;
      const portTaken = new Promise((resolve) => {
        watch = setInterval(() => {
          if (INSPECTOR_PORT_TAKEN.test(server.log().slice(logStart))) resolve(null);
        }, 100);
      });
      let driver;
      try {
        driver = await withDeadline(Promise.race([building, portTaken]), LAUNCH_MS, 'WebKitWebDriver starting a MiniBrowser session');
      } catch (error) {
        // What the driver said, for a session that did not start.
        error.message += `; WebKitWebDriver's standard error ends: ${JSON.stringify(server.log().slice(-2000))}`;
        throw error;
      } finally {
        clearInterval(watch);
      }
      if (driver) return driver;
      building.catch(() => {});
      if (attempt === SESSION_ATTEMPTS) {
        throw new Error(`MiniBrowser's inspector port was taken before it could bind it, ${attempt} times: ${JSON.stringify(server.log().slice(logStart))}`);
      }
      await server.stop();
      server = await startWebKitDriver(xvfb ? xvfb.display : process.env.DISPLAY);
    }
  };

  // Under Xvfb, where there is no window manager, --full-screen only hides
  // the toolbar, whose width would keep the window wider than a phone;
  // the window then is the viewport.
  const miniBrowserArgs = xvfb ? ['--automation', '--full-screen'] : ['--automation'];
  return {
    name: 'webkit',
    version,
    async newContext({ viewport = DEFAULT_VIEWPORT, emulatorHost, emulatorUrl, networkDelayMs = 0, ...modules } = {}) {
      // Each context is a session of its own: a fresh MiniBrowser with an
      // ephemeral profile and a proxy of its own. WebKitWebDriver holds one
      // session at a time, so contexts are used one at a time.
      const serve = sdkModules({ ...modules, emulatorUrl: emulatorUrl ?? (emulatorHost && `http://${emulatorHost}`) });
      const proxy = await startProxy({
        serve: (url) => serve(url.split('?')[0]),
        delay: networkDelay({ delayMs: networkDelayMs }),
      });
      const { blocked } = proxy;
      let driver;
      try {
        driver = await startSession({
          browserName: 'MiniBrowser',
          acceptInsecureCerts: true,
          'webkitgtk:browserOptions': { binary: miniBrowser, args: [...miniBrowserArgs, `--proxy=${proxy.url}`] },
        });
        await withDeadline((async () => {
          await driver.manage().setTimeouts({ script: 30000, pageLoad: 30000 });
          await setViewport(driver, viewport);
        })(), COMMAND_MS, 'WebKitWebDriver setting the time-outs and the viewport');
      } catch (error) {
        // WebKitWebDriver holds one session at a time: end this one.
        if (driver) await quitSession(driver).catch(() => {});
        await proxy.close();
        throw error;
      }
      const session = {
        driver,
        queue: Promise.resolve(),
        current: await withDeadline(driver.getWindowHandle(), COMMAND_MS, 'WebKitWebDriver naming the window'),
      };
      sessions.add(session);
      const first = session.current;
      let used = false;
      const errors = [];
      return {
        blocked,
        responses: (pattern) => proxiedResponses(proxy, 0, pattern),
        async openPage(url, opts) {
          let handle = first;
          if (used) {
            await session.queue;
            handle = await withDeadline((async () => {
              await driver.switchTo().newWindow('tab');
              return driver.getWindowHandle();
            })(), COMMAND_MS, 'WebKitWebDriver opening a tab');
            session.current = handle;
          }
          used = true;
          return openThroughProxy(webdriverPage(session, handle), proxy, url, errors, opts);
        },
        async clickForPopup(page, selector) {
          const handles = () => session.queue.then(() => withDeadline(driver.getAllWindowHandles(), COMMAND_MS, 'WebKitWebDriver listing the windows'));
          const before = new Set(await handles());
          await page.click(selector);
          const deadline = Date.now() + 10000;
          for (;;) {
            const opened = (await handles()).find((item) => !before.has(item));
            if (opened) return webdriverPage(session, opened);
            if (Date.now() > deadline) throw new Error('no popup opened within 10 s');
            await new Promise((resolve) => setTimeout(resolve, 100));
          }
        },
        async close() {
          sessions.delete(session);
          try {
            await session.queue;
            await quitSession(driver);
          } finally {
            await proxy.close();
          }
        },
      };
    },
    async close() {
      try {
        for (const session of sessions) await quitSession(session.driver);
      } finally {
        await server.stop();
        await xvfb?.stop();
      }
    },
  };
}
