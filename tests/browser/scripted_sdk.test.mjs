// The sign-in page against the real zelto-native listener, in the engine
// that ZELTO_BROWSER_ENGINE names (lib/engines.mjs), with the Firebase SDK
// modules replaced by scripted ones (lib/scripted_sdk) that record every
// call and do what each test says.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startNative, waitForPortClosed, sampleConfig } from './lib/native.mjs';
import { SDK_APP_URL, SDK_AUTH_URL } from './lib/browser.mjs';
import { launchEngine, ENGINE } from './lib/engines.mjs';
import {
  controls, assertReady, assertWorking, waitForButtonText, waitForSignedIn, documentText,
  sdkCalls, plan, release, waitForHeld, waitForSetUp, sleep, READY_TEXT, SIGNED_IN_TITLE,
} from './lib/page.mjs';

const EVENT_PREFIX = '{"event":"desktop-oauth-callback","payload":{"credential":';

const CREDENTIAL = {
  providerId: 'google.com',
  signInMethod: 'google.com',
  idToken: 'eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl',
  accessToken: 'ya29.scripted-access-token',
  pendingToken: null,
  extra: { list: [1, -2, 2.5, 'quote " backslash \\ snowman \u2603 \u00e9'], flag: true },
};

let engine;
before(async () => { engine = await launchEngine(ENGINE); });
after(async () => { await engine?.close(); });

// A fresh process, a fresh session and a fresh browser context for one test.
async function session(t, contextOptions = {}) {
  const native = startNative();
  t.after(() => native.kill());
  const signIn = await native.startSession();
  const context = await engine.newContext(contextOptions);
  t.after(() => context.close());
  return { native, signIn, context, blocked: context.blocked };
}

function assertEventLine(line, signIn, credential) {
  assert.ok(line.startsWith(EVENT_PREFIX), line);
  assert.deepEqual(JSON.parse(line), {
    event: 'desktop-oauth-callback',
    payload: { credential, provider: 'google', state: signIn.state },
  });
}

// Ends the process and checks that standard output held exactly the reply
// and, when given, the one event line.
async function assertOutputWas(native, signIn, eventLines) {
  const { code, lines, stderr } = await native.finish();
  assert.equal(code, 0);
  assert.equal(stderr, '');
  assert.deepEqual(lines, [signIn.replyLine, ...eventLines]);
}

test('A click goes from Ready through Working to the confirmation page and one event line', async (t) => {
  const { native, signIn, context, blocked } = await session(t);
  const view = await context.openPage(signIn.url);
  const { page } = view;
  assert.equal(view.response.status(), 200);
  await assertReady(page);

  // What may take time is done as the page loads, before any click: the
  // app, its auth and the in-memory persistence.
  await waitForSetUp(page);
  const setUp = await sdkCalls(page);
  assert.deepEqual(setUp.map((call) => call.fn), ['initializeApp', 'getAuth', 'setPersistence', 'setPersistence done']);
  const [loadInit, loadGetAuth, persistence] = setUp;
  assert.deepEqual(loadInit.options, signIn.config, 'initializeApp gets the configuration sent on standard input');
  assert.deepEqual(loadInit.keys, ['apiKey', 'authDomain', 'projectId', 'storageBucket', 'messagingSenderId', 'appId']);
  assert.equal(loadInit.extraArgs, 0);
  assert.equal(loadGetAuth.appIsLastApp, true);
  assert.equal(persistence.authIsLastAuth, true);
  assert.equal(persistence.inMemory, true, 'persistence is inMemoryPersistence');

  await plan(page, { hold: true });
  await page.click('#continue');
  await waitForHeld(page);
  await assertWorking(page);

  // The click starts over with the same configuration and reaches
  // signInWithPopup while the click is still being dispatched: nothing it
  // did before could wait.
  const calls = (await sdkCalls(page)).slice(setUp.length);
  assert.deepEqual(calls.map((call) => call.fn), [
    'initializeApp', 'getAuth', 'new GoogleAuthProvider', 'setCustomParameters', 'signInWithPopup',
  ]);
  const [init, getAuth, provider, parameters, popup] = calls;
  assert.deepEqual(init.options, signIn.config);
  assert.equal(init.extraArgs, 0);
  assert.equal(getAuth.appIsLastApp, true);
  assert.equal(getAuth.authIsSetUpAuth, true, 'the click signs in with the auth whose persistence was set');
  assert.equal(popup.duringClick, true, 'signInWithPopup is called inside the click');
  assert.equal(provider.args, 0);
  assert.deepEqual(parameters.parameters, { prompt: 'select_account' });
  assert.equal(popup.authIsLastAuth, true);
  assert.equal(popup.providerIsLastProvider, true);
  assert.deepEqual(popup.customParameters, { prompt: 'select_account' });

  await release(page, { credential: CREDENTIAL });
  await waitForSignedIn(page);

  const eventLine = await native.nextLine(5000, 'the event line');
  assertEventLine(eventLine, signIn, CREDENTIAL);

  const posts = view.callbacks();
  assert.equal(posts.length, 1);
  const [post] = posts;
  await post.done;
  assert.equal(post.method, 'POST');
  assert.equal(post.headers['content-type'], 'application/json');
  assert.equal(post.headers.referer, undefined, 'the page sends no Referer');
  const body = post.request.postData();
  const posted = JSON.parse(body);
  assert.deepEqual(Object.keys(posted), ['provider', 'state', 'credential']);
  assert.deepEqual(posted, { provider: 'google', state: signIn.state, credential: CREDENTIAL });

  const reply = post.response;
  assert.equal(reply.status(), 200);
  assert.equal(await reply.headerValue('content-type'), 'text/html; charset=utf-8');
  assert.equal(await reply.headerValue('cache-control'), 'no-store');
  const replyBody = await reply.body();
  assert.equal(replyBody.length, 580);

  // The whole document is now the listener's reply, in the sign-in page's
  // language.
  const replyText = replyBody.toString('utf8');
  assert.ok(replyText.includes('<html><head>'), replyText);
  assert.equal(await documentText(page), replyText.replace('<html><head>', '<html lang="en"><head>'));
  assert.equal(await page.title(), SIGNED_IN_TITLE);
  assert.deepEqual(await page.evaluate(() => ({
    button: document.querySelectorAll('#continue').length,
    check: document.querySelector('.check').textContent,
    heading: document.querySelector('h1').textContent,
    sentence: document.querySelector('p').textContent,
  })), { button: 0, check: '\u2713', heading: "You're signed in", sentence: 'You can close this tab and return to Zelto Desktop.' });

  // The page asked the listener for exactly the page, the logo and the
  // callback (a favicon request would be the browser's own doing).
  await Promise.all(view.traffic.map((entry) => entry.done));
  const asked = view.traffic.filter((entry) => entry.path !== '/favicon.ico');
  assert.deepEqual(asked.map((entry) => `${entry.method} ${entry.path}`), ['GET /', 'GET /zelto-logo.png', 'POST /callback']);
  for (const entry of asked) assert.equal(entry.headers.referer, undefined, `${entry.path} carries no Referer`);
  const logo = asked[1].response;
  assert.equal(logo.status(), 200);
  assert.equal(await logo.headerValue('content-type'), 'image/png');

  await waitForPortClosed(signIn.port);
  assert.deepEqual(view.errors, []);
  assert.deepEqual(blocked, [], 'the page asked for nothing beyond the listener and the SDK');
  await assertOutputWas(native, signIn, [eventLine]);
});

test('Failed attempts show their message or nothing and leave the page usable', async (t) => {
  const { native, signIn, context } = await session(t);
  const view = await context.openPage(signIn.url);
  const { page } = view;

  const cases = [
    { name: 'a failure with a message shows it', step: { error: { code: 'auth/network-request-failed', message: 'Firebase: Error (auth/network-request-failed).' } }, shows: 'Firebase: Error (auth/network-request-failed).' },
    { name: 'the user closing the popup shows nothing', step: { error: { code: 'auth/popup-closed-by-user', message: 'Firebase: Error (auth/popup-closed-by-user).' } }, shows: null },
    { name: 'an empty message shows the fallback', step: { error: { code: 'auth/internal-error', message: '' } }, shows: 'Sign-in failed.' },
    { name: 'a cancelled popup request shows nothing', step: { error: { code: 'auth/cancelled-popup-request', message: 'Firebase: Error (auth/cancelled-popup-request).' } }, shows: null },
    { name: 'a thrown value without a message shows the fallback', step: { errorObject: { code: 'auth/unknown' } }, shows: 'Sign-in failed.' },
    { name: 'a thrown null shows the fallback', step: { errorObject: null }, shows: 'Sign-in failed.' },
    { name: 'a result without a credential', step: { noCredential: true }, shows: 'The provider did not return a credential.' },
    { name: 'a message without a code shows it', step: { error: { message: 'The popup was blocked by the browser.' } }, shows: 'The popup was blocked by the browser.' },
  ];
  let attempts = 0;
  for (const item of cases) {
    await t.test(item.name, async () => {
      await plan(page, { hold: true });
      await page.click('#continue');
      attempts += 1;
      await waitForHeld(page);
      // Working hides whatever the last failure showed.
      await assertWorking(page);
      await release(page, item.step);
      await waitForButtonText(page, READY_TEXT);
      await assertReady(page, { errorText: item.shows });
    });
  }

  // Every attempt started over with the same configuration, and none posted.
  const inits = (await sdkCalls(page)).filter((call) => call.fn === 'initializeApp');
  assert.equal(inits.length, 1 + attempts, 'once as the page loaded, then once per attempt');
  for (const init of inits) assert.deepEqual(init.options, signIn.config);
  assert.equal(view.callbacks().length, 0);
  assert.deepEqual(native.unreadLines(), []);

  // The page still signs in.
  await plan(page, { credential: CREDENTIAL });
  await page.click('#continue');
  await waitForSignedIn(page);
  const eventLine = await native.nextLine(5000, 'the event line');
  assertEventLine(eventLine, signIn, CREDENTIAL);
  assert.deepEqual(view.errors, []);
  await assertOutputWas(native, signIn, [eventLine]);
});

test('A set-up that failed as the page loaded shows its failure at the next click', async (t) => {
  const cases = [
    { name: 'getAuth throws', setUp: { getAuthError: { code: 'auth/invalid-api-key', message: 'Firebase: Error (auth/invalid-api-key).' } }, shows: 'Firebase: Error (auth/invalid-api-key).' },
    { name: 'setPersistence fails without a message', setUp: { persistenceError: { code: 'auth/internal-error', message: '' } }, shows: 'Sign-in failed.' },
  ];
  for (const item of cases) {
    await t.test(item.name, async (st) => {
      const { native, signIn, context } = await session(st, { scriptedSetUp: item.setUp });
      const view = await context.openPage(signIn.url);
      const { page } = view;
      // The page is Ready all the same once the set-up has settled: nothing
      // shows until a click.
      await assertReady(page);
      for (let click = 1; click <= 2; click++) {
        await page.click('#continue');
        await waitForButtonText(page, READY_TEXT);
        await page.waitForFunction(() => !document.getElementById('error').hidden);
        await assertReady(page, { errorText: item.shows });
      }
      // No popup was asked for, nor anything posted.
      const calls = (await sdkCalls(page)).map((call) => call.fn);
      assert.ok(!calls.includes('signInWithPopup'), JSON.stringify(calls));
      assert.equal(view.callbacks().length, 0);
      assert.deepEqual(view.errors, []);
      await assertOutputWas(native, signIn, []);
    });
  }
});

test('Until the set-up has finished the button stays empty and dark and a click does nothing', async (t) => {
  const { native, signIn, context } = await session(t, { scriptedSetUp: { holdPersistence: true } });
  const view = await context.openPage(signIn.url, { waitForReady: false });
  const { page } = view;
  await page.waitForFunction(() => typeof window.__scriptedSdk?.releaseSetUp === 'function');
  const look = () => page.evaluate(() => {
    const button = document.getElementById('continue');
    const style = getComputedStyle(button);
    return {
      text: button.textContent,
      className: button.className,
      disabled: button.disabled,
      background: style.backgroundColor,
      label: button.getAttribute('aria-label'),
      ariaDisabled: button.getAttribute('aria-disabled'),
    };
  });
  const before = await look();
  // Empty, it is named for assistive technology and marked as taking no click.
  assert.deepEqual(before, {
    text: '', className: '', disabled: false, background: 'rgb(17, 17, 17)', label: READY_TEXT, ariaDisabled: 'true',
  });
  await plan(page, { hold: true });
  // A real click all the same: Playwright would wait for a button that is
  // aria-disabled to become enabled (the other engines' clicks do not wait).
  await page.click('#continue', { force: true });
  await sleep(300);
  assert.deepEqual(await look(), before);
  const early = (await sdkCalls(page)).map((call) => call.fn);
  assert.deepEqual(early, ['initializeApp', 'getAuth', 'setPersistence'], 'the click before Ready started nothing');

  // Once the persistence is in memory the button is ready, and its first
  // click reaches signInWithPopup while it is being dispatched.
  await page.evaluate(() => window.__scriptedSdk.releaseSetUp());
  await waitForButtonText(page, READY_TEXT);
  await assertReady(page);
  await page.click('#continue');
  await waitForHeld(page);
  const calls = await sdkCalls(page);
  const popup = calls.find((call) => call.fn === 'signInWithPopup');
  assert.equal(popup.duringClick, true, 'signInWithPopup is called inside the click');
  assert.ok(calls.findIndex((call) => call.fn === 'setPersistence done') < calls.indexOf(popup), JSON.stringify(calls.map((call) => call.fn)));
  await release(page, { credential: CREDENTIAL });
  await waitForSignedIn(page);
  const eventLine = await native.nextLine(5000, 'the event line');
  assertEventLine(eventLine, signIn, CREDENTIAL);
  await assertOutputWas(native, signIn, [eventLine]);
});

// A page on another loopback port that tries to open a window as it loads,
// with no click: the engine's popup blocker must stop it.
test('The popup blocker is on: a window opened without a click is blocked', async (t) => {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>opener</title><script>
window.opened = window.open('about:blank', '_blank') !== null;
</script>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const context = await engine.newContext();
  t.after(() => context.close());
  const view = await context.openPage(`http://localhost:${server.address().port}/`, { waitForReady: false });
  await view.page.waitForFunction(() => document.readyState === 'complete');
  assert.equal(await view.page.evaluate(() => window.opened), false);
});

test('A posting the listener refuses shows the rejection, and the next attempt succeeds', async (t) => {
  const { native, signIn, context } = await session(t);
  const view = await context.openPage(signIn.url);
  const { page } = view;

  // Over 1 MiB of JSON: the listener reads only the first 1,048,576 bytes,
  // which are not a complete JSON text, and refuses the callback.
  const oversized = { ...CREDENTIAL, idToken: 'x'.repeat(1100 * 1024) };
  await plan(page, { credential: oversized });
  await page.click('#continue');
  await waitForButtonText(page, READY_TEXT, 15000);
  await assertReady(page, { errorText: 'Zelto Desktop rejected the sign-in response.' });
  const [refused] = view.callbacks();
  await refused.done;
  assert.ok(refused.response, `the refused posting got no reply: ${JSON.stringify(refused.failure)}`);
  assert.equal(refused.response.status(), 400);
  assert.ok(refused.request.postDataBuffer().length > 1024 * 1024);
  assert.deepEqual(native.unreadLines(), [], 'a refused callback writes nothing');

  await plan(page, { credential: CREDENTIAL });
  await page.click('#continue');
  await waitForSignedIn(page);
  const eventLine = await native.nextLine(5000, 'the event line');
  assertEventLine(eventLine, signIn, CREDENTIAL);
  const posts = view.callbacks();
  assert.equal(posts.length, 2);
  assert.deepEqual(JSON.parse(posts[1].request.postData()), { provider: 'google', state: signIn.state, credential: CREDENTIAL });
  await waitForPortClosed(signIn.port);
  await assertOutputWas(native, signIn, [eventLine]);
});

// The engines' own texts for a fetch that cannot connect.
const NETWORK_ERROR_TEXTS = {
  chromium: ['Failed to fetch', 'Sign-in failed.'],
  firefox: ['NetworkError when attempting to fetch resource.', 'Sign-in failed.'],
  webkit: ['Load failed', 'Sign-in failed.'],
}[ENGINE];

test('With the listener gone a click shows a network error', async (t) => {
  await t.test('the session already completed in another tab', async (st) => {
    const { native, signIn, context } = await session(st);
    const first = await context.openPage(signIn.url);
    const second = await context.openPage(signIn.url);
    await plan(first.page, { credential: CREDENTIAL });
    await first.page.click('#continue');
    await waitForSignedIn(first.page);
    const eventLine = await native.nextLine(5000, 'the event line');
    assertEventLine(eventLine, signIn, CREDENTIAL);
    await waitForPortClosed(signIn.port);

    await plan(second.page, { credential: { ...CREDENTIAL, idToken: 'second-tab' } });
    await second.page.click('#continue');
    await waitForButtonText(second.page, READY_TEXT, 8000);
    const state = await controls(second.page);
    assert.ok(NETWORK_ERROR_TEXTS.includes(state.errorText), `error box: ${JSON.stringify(state.errorText)}`);
    await assertReady(second.page, { errorText: state.errorText });
    st.diagnostic(`message shown: ${state.errorText}`);
    await assertOutputWas(native, signIn, [eventLine]);
  });

  await t.test('the process has ended', async (st) => {
    const { native, signIn, context } = await session(st);
    const view = await context.openPage(signIn.url);
    await assertOutputWas(native, signIn, []);
    await waitForPortClosed(signIn.port);
    await plan(view.page, { credential: CREDENTIAL });
    await view.page.click('#continue');
    await waitForButtonText(view.page, READY_TEXT, 8000);
    const state = await controls(view.page);
    assert.ok(NETWORK_ERROR_TEXTS.includes(state.errorText), `error box: ${JSON.stringify(state.errorText)}`);
    await assertReady(view.page, { errorText: state.errorText });
  });
});

test('Without the SDK modules the button stays empty and dark and does nothing', async (t) => {
  const cases = [
    { name: 'neither module loads', unavailable: [SDK_APP_URL, SDK_AUTH_URL] },
    { name: 'the auth module does not load', unavailable: [SDK_AUTH_URL] },
    { name: 'the app module does not load', unavailable: [SDK_APP_URL] },
  ];
  for (const item of cases) {
    await t.test(item.name, async (st) => {
      const { native, signIn, context, blocked } = await session(st, { unavailable: item.unavailable });
      const view = await context.openPage(signIn.url, { waitForReady: false });
      const { page } = view;
      await page.waitForFunction(() => document.readyState === 'complete');
      // The module graph has failed once a module was refused.
      for (let waited = 0; !item.unavailable.some((url) => blocked.includes(url)); waited += 50) {
        assert.ok(waited < 5000, `no SDK module was asked for: ${JSON.stringify(blocked)}`);
        await sleep(50);
      }
      await sleep(300);
      const look = () => page.evaluate(() => {
        const button = document.getElementById('continue');
        const style = getComputedStyle(button);
        return {
          text: button.textContent, className: button.className, disabled: button.disabled,
          background: style.backgroundColor, color: style.color, error: document.getElementById('error').checkVisibility(),
          sdk: typeof window.__scriptedSdk,
        };
      });
      const before = await look();
      assert.deepEqual(before, {
        text: '', className: '', disabled: false, background: 'rgb(17, 17, 17)', color: 'rgb(255, 255, 255)', error: false,
        // The module graph failed as a whole: not even the module that did
        // load has run.
        sdk: 'undefined',
      });
      // A real click even though the button is aria-disabled (see above).
      await page.click('#continue', { force: true });
      await sleep(500);
      assert.deepEqual(await look(), before);
      assert.equal(view.callbacks().length, 0);
      assert.ok(item.unavailable.every((url) => blocked.includes(url)), `blocked: ${blocked}`);
      assert.deepEqual(blocked.filter((url) => !item.unavailable.includes(url)), []);
      await assertOutputWas(native, signIn, []);
    });
  }
});

// A page of another loopback origin that knows the session's state and
// posts it to the listener three ways.
function startForeignSite(listenerPort, state) {
  const body = JSON.stringify({ provider: 'google', state, credential: { idToken: 'forged' } });
  const target = `http://localhost:${listenerPort}/callback`;
  const html = `<!doctype html><html><body>
<form id="form" method="POST" action="${target}" enctype="text/plain"><input type="hidden" name='${body.replace(/'/g, '&#39;')}' value=""></form>
<script>
window.results = {};
window.postNoCors = () => fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(body)} })
  .then((r) => 'opaque:' + r.type, (e) => 'error:' + e.message);
window.postJson = () => fetch(${JSON.stringify(target)}, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: ${JSON.stringify(body)} })
  .then((r) => 'status:' + r.status, (e) => 'error:' + e.message);
</script></body></html>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Chromium only: it reads the guard's refusals from Playwright's view of the
// foreign page; the guard is the listener's, the same for every engine.
test('The request guard holds in a real browser', { skip: ENGINE !== 'chromium' && 'Chromium only' }, async (t) => {
  const { native, signIn, context } = await session(t);
  const site = await startForeignSite(signIn.port, signIn.state);
  t.after(() => site.close());
  const siteUrl = `http://127.0.0.1:${site.address().port}/`;

  const foreign = await context.context.newPage();
  const seen = [];
  foreign.on('response', (response) => {
    if (new URL(response.url()).port === String(signIn.port)) seen.push(`${response.request().method()} ${response.status()}`);
  });
  await foreign.goto(siteUrl);

  await t.test('a no-cors POST from another origin is refused with 403', async () => {
    assert.equal(await foreign.evaluate(() => window.postNoCors()), 'opaque:opaque');
    assert.deepEqual(seen.splice(0), ['POST 403']);
  });

  await t.test('a JSON POST from another origin does not get through', async () => {
    // Its CORS preflight is refused; the browser never sends the POST.
    assert.equal(await foreign.evaluate(() => window.postJson()), 'error:Failed to fetch');
    assert.deepEqual(seen.splice(0).filter((item) => item.startsWith('POST')), []);
  });

  // Chromium shows a refused navigation with an empty body as its own error
  // page (net::ERR_HTTP_RESPONSE_CODE_FAILURE); the status is what counts.
  const navigationStatus = async (page, navigate) => {
    const statuses = [];
    const onResponse = (response) => {
      if (response.request().isNavigationRequest()) statuses.push(response.status());
    };
    page.on('response', onResponse);
    await navigate().catch((error) => {
      assert.match(error.message, /ERR_HTTP_RESPONSE_CODE_FAILURE/);
    });
    page.off('response', onResponse);
    return statuses;
  };

  await t.test('a form POST from another origin is refused with 403', async () => {
    const statuses = await navigationStatus(foreign, () => Promise.all([
      foreign.waitForNavigation(),
      foreign.evaluate(() => document.getElementById('form').submit()),
    ]));
    assert.deepEqual(statuses, [403]);
    assert.deepEqual(seen.splice(0), ['POST 403']);
  });

  await t.test('the page opened as 127.0.0.1 is refused with 403', async () => {
    const page = await context.context.newPage();
    const statuses = await navigationStatus(page, () => page.goto(`http://127.0.0.1:${signIn.port}/`));
    assert.deepEqual(statuses, [403]);
    await page.close();
  });

  assert.deepEqual(native.unreadLines(), [], 'no refused posting reached the application');

  // The session is still serving and signs in from its own page.
  const view = await context.openPage(signIn.url);
  await plan(view.page, { credential: CREDENTIAL });
  await view.page.click('#continue');
  await waitForSignedIn(view.page);
  const eventLine = await native.nextLine(5000, 'the event line');
  assertEventLine(eventLine, signIn, CREDENTIAL);
  await assertOutputWas(native, signIn, [eventLine]);
});

test('The configuration reaches initializeApp unchanged through the page', async (t) => {
  // Values that need JSON escapes in the page, and characters that must pass
  // unchanged: a control character, U+2028, non-ASCII and "/".
  const native = startNative();
  t.after(() => native.kill());
  const config = {
    ...sampleConfig(),
    authDomain: 'tab\there\nnewline\u0001ctl',
    projectId: 'slash/and<angle>&amp',
    storageBucket: '',
  };
  const signIn = await native.startSession({ config });
  const context = await engine.newContext();
  t.after(() => context.close());
  const view = await context.openPage(signIn.url);
  await plan(view.page, { noCredential: true });
  await view.page.click('#continue');
  await waitForButtonText(view.page, READY_TEXT);
  const [init] = await sdkCalls(view.page);
  assert.deepEqual(init.options, config);
  assert.deepEqual(view.errors, []);
  await assertOutputWas(native, signIn, []);
});
