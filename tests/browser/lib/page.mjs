// Helpers for looking at the sign-in page in the browser.
import assert from 'node:assert/strict';

export const READY_TEXT = 'Continue with Google';
export const WORKING_TEXT = 'Signing in\u2026';
export const SIGNED_IN_TITLE = 'Signed in to Zelto';
// How long a page may take from its load to Ready: its set-up loads the
// SDK's helper frame, which on a loaded machine takes seconds.
export const READY_WITHIN_MS = 15000;

// Opens `url` in a new page of `context` and records what the page asks of
// the listener (every request to the listener's port, with its headers and
// body) and every uncaught script error.
export async function openPage(context, url, { waitForReady = true } = {}) {
  const page = await context.newPage();
  const port = new URL(url).port;
  const traffic = [];
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error && error.stack ? error.stack : error)));
  page.on('request', (request) => {
    const target = new URL(request.url());
    if (target.port !== port) return;
    const entry = { request, method: request.method(), path: target.pathname + target.search, response: null, failure: null };
    traffic.push(entry);
    entry.done = (async () => {
      entry.headers = await request.allHeaders();
      try {
        entry.response = await request.response();
      } catch {
        entry.response = null;
      }
      if (!entry.response) entry.failure = request.failure();
    })();
  });
  page.on('requestfailed', (request) => {
    const entry = traffic.find((item) => item.request === request);
    if (entry) entry.failure = request.failure();
  });
  const response = await page.goto(url);
  if (waitForReady) await waitForButtonText(page, READY_TEXT, READY_WITHIN_MS);
  return { page, response, traffic, errors, callbacks: () => traffic.filter((entry) => entry.path === '/callback') };
}

export async function waitForButtonText(page, text, timeout = 5000) {
  await page.waitForFunction((expected) => {
    const button = document.getElementById('continue');
    return button && button.textContent === expected;
  }, text, { timeout });
}

// What a person sees of the button and the error box, and what assistive
// technology is told of them.
export async function controls(page) {
  return page.evaluate(() => {
    const button = document.getElementById('continue');
    const error = document.getElementById('error');
    return {
      buttonClass: button.className,
      buttonText: button.textContent,
      disabled: button.disabled,
      buttonLabel: button.getAttribute('aria-label'),
      buttonBusy: button.getAttribute('aria-busy'),
      buttonAriaDisabled: button.getAttribute('aria-disabled'),
      errorHidden: error.hidden,
      errorVisible: error.checkVisibility(),
      errorText: error.textContent,
      errorRole: error.getAttribute('role'),
    };
  });
}

export async function assertReady(page, { errorText = null } = {}) {
  const state = await controls(page);
  assert.equal(state.buttonClass, 'google');
  assert.equal(state.buttonText, READY_TEXT);
  assert.equal(state.disabled, false);
  // Named by its text, neither busy nor unavailable.
  assert.deepEqual([state.buttonLabel, state.buttonBusy, state.buttonAriaDisabled], [null, null, null]);
  // Shown or not, the error box is an alert, announced when it shows.
  assert.equal(state.errorRole, 'alert');
  if (errorText === null) {
    assert.equal(state.errorVisible, false, `error box should be hidden, shows ${JSON.stringify(state.errorText)}`);
  } else {
    assert.equal(state.errorVisible, true, 'error box should be shown');
    assert.equal(state.errorText, errorText);
  }
}

export async function assertWorking(page) {
  const state = await controls(page);
  assert.equal(state.buttonText, WORKING_TEXT);
  assert.equal(state.disabled, true);
  assert.equal(state.buttonBusy, 'true');
  assert.equal(state.buttonLabel, null);
  assert.equal(state.errorVisible, false);
}

export async function waitForSignedIn(page, timeout = 10000) {
  await page.waitForFunction((title) => document.title === title, SIGNED_IN_TITLE, { timeout });
}

// The replaced document as the browser holds it, with its doctype. The
// page gives it its own language (the listener's reply names none).
export async function documentText(page) {
  return page.evaluate(() => {
    const doctype = document.doctype ? `<!doctype ${document.doctype.name}>` : '';
    return doctype + document.documentElement.outerHTML;
  });
}

export async function sdkCalls(page) {
  return page.evaluate(() => window.__scriptedSdk.calls);
}

// Resolves at the first moment the button reads "Continue with Google", as
// seen from inside the page (a mutation observer, not a poll), so that a
// click can follow at once; fails after `timeout` ms saying what the button
// showed instead.
export async function waitForReadyNow(page, timeout = 10000) {
  const seen = await page.evaluate(({ text, ms }) => new Promise((resolve) => {
    const button = document.getElementById('continue');
    const done = (ready) => {
      observer.disconnect();
      clearTimeout(timer);
      resolve({ ready, text: button.textContent, className: button.className });
    };
    const observer = new MutationObserver(() => {
      if (button.textContent === text) done(true);
    });
    const timer = setTimeout(() => done(false), ms);
    observer.observe(button, { childList: true, characterData: true, subtree: true });
    if (button.textContent === text) done(true);
  }), { text: READY_TEXT, ms: timeout });
  if (!seen.ready) {
    throw new Error(`the button did not read ${JSON.stringify(READY_TEXT)} within ${timeout} ms: it shows ${JSON.stringify(seen)}`);
  }
}

// Until the scripted setPersistence of the page's load has completed.
export async function waitForSetUp(page) {
  await page.waitForFunction(() => window.__scriptedSdk.calls.some((call) => call.fn === 'setPersistence done'), undefined, { timeout: 5000 });
}

export async function plan(page, ...steps) {
  await page.evaluate((items) => window.__scriptedSdk.plan.push(...items), steps);
}

export async function release(page, step) {
  await page.evaluate((item) => window.__scriptedSdk.release(item), step);
}

export async function waitForHeld(page, count = 1) {
  await page.waitForFunction((n) => window.__scriptedSdk.held.length >= n, count, { timeout: 5000 });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
