// The sign-in page with the real firebase@12.1.0 browser modules, signing in
// through a real popup against the Firebase Auth Emulator on loopback, in
// the engine that ZELTO_BROWSER_ENGINE names (lib/engines.mjs), with the
// engine's popup blocker as users have it. The page itself is unchanged: in
// Chromium __FIREBASE_DEFAULTS__ points the real getAuth at the emulator; in
// Firefox and WebKit, which cannot put anything on the page's global before
// it runs here, a thin module in place of firebase-auth.js does
// (authModuleNamingEmulator). lib/gapi_stand_in.js stands in for Google's API
// loader.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNative, waitForPortClosed } from './lib/native.mjs';
import { demoConfig, addEmulatorAccount } from './lib/emulator.mjs';
import { useEmulatorAndBrowser } from './lib/hooks.mjs';
import { ENGINE } from './lib/engines.mjs';
import { controls, assertReady, assertWorking, waitForButtonText, waitForSignedIn, waitForReadyNow, READY_TEXT } from './lib/page.mjs';

const CONFIG = demoConfig();

// What the emulator's account chooser page itself links to on the internet.
const WIDGET_EXTERNALS = /^https:\/\/(unpkg\.com|fonts\.googleapis\.com)(:443)?\//;

const started = useEmulatorAndBrowser();

// Clicks the button and gives its popup; when none opens, says what the
// page shows instead (a blocked popup shows "auth/popup-blocked").
async function clickForPopup(context, page) {
  try {
    return await context.clickForPopup(page, '#continue');
  } catch (error) {
    error.message += `; the page shows ${JSON.stringify(await controls(page))}`;
    throw error;
  }
}

// Every entry of the page's storage as "where key: value" texts: each
// IndexedDB database's object stores, localStorage and sessionStorage. Runs
// in the page.
async function storedEntries() {
  const entries = [];
  const request = (call) => new Promise((resolve, reject) => {
    call.onsuccess = () => resolve(call.result);
    call.onerror = () => reject(call.error);
  });
  for (const { name } of await indexedDB.databases()) {
    const db = await request(indexedDB.open(name));
    for (const store of db.objectStoreNames) {
      const objects = db.transaction(store).objectStore(store);
      const [keys, values] = await Promise.all([request(objects.getAllKeys()), request(objects.getAll())]);
      keys.forEach((key, i) => entries.push(`indexedDB ${name}/${store} ${String(key)}: ${JSON.stringify(values[i])}`));
    }
    db.close();
  }
  for (const [where, storage] of [['localStorage', localStorage], ['sessionStorage', sessionStorage]]) {
    for (let i = 0; i < storage.length; i++) entries.push(`${where} ${storage.key(i)}: ${storage.getItem(storage.key(i))}`);
  }
  return entries;
}

test(`A real popup sign-in against the Auth Emulator reaches the application (${ENGINE})`, { timeout: 90000 }, async (t) => {
  const native = startNative();
  t.after(() => native.kill());
  const signIn = await native.startSession({ config: CONFIG });
  const engine = started.browser;
  const context = await engine.newContext({ sdk: 'real', emulatorHost: started.emulator.host });
  t.after(() => context.close());
  const view = await context.openPage(signIn.url);
  const { page } = view;
  await assertReady(page);

  await t.test('closing the popup shows nothing and the button is ready again', async () => {
    const popup = await clickForPopup(context, page);
    await assertWorking(page);
    await popup.waitForLoadState();
    await popup.close();
    // The SDK notices a closed popup only after polling for several seconds.
    await waitForButtonText(page, READY_TEXT, 20000);
    await assertReady(page);
    assert.equal(view.callbacks().length, 0);
  });

  const email = 'ada.lovelace@example.com';
  await t.test('choosing an account in the popup signs in', async () => {
    const popup = await clickForPopup(context, page);
    await assertWorking(page);
    await popup.waitForLoadState();
    const handler = new URL(await popup.url());
    assert.equal(handler.origin, `http://localhost:${started.emulator.port}`);
    assert.equal(handler.pathname, '/emulator/auth/handler');
    assert.equal(handler.searchParams.get('providerId'), 'google.com');
    assert.equal(handler.searchParams.get('apiKey'), CONFIG.apiKey);
    assert.deepEqual(JSON.parse(handler.searchParams.get('customParameters')), { prompt: 'select_account' });
    await addEmulatorAccount(popup, email, 'Ada Lovelace');
    await waitForSignedIn(page, 20000);
  });

  const eventLine = await native.nextLine(5000, 'the event line');
  const event = JSON.parse(eventLine);
  assert.equal(event.event, 'desktop-oauth-callback');
  assert.equal(event.payload.provider, 'google');
  assert.equal(event.payload.state, signIn.state);
  const { credential } = event.payload;
  assert.equal(credential.providerId, 'google.com');
  assert.equal(credential.signInMethod, 'google.com');
  assert.equal(typeof credential.accessToken, 'string');
  assert.ok(credential.accessToken.length > 0);
  // The emulator's Google ID token carries the claims of the chosen account.
  const claims = JSON.parse(credential.idToken);
  assert.equal(claims.email, email);
  assert.equal(claims.name, 'Ada Lovelace');

  // The tokens are the ones the emulator handed the SDK.
  const idpAnswers = await context.responses(/\/accounts:signInWithIdp/);
  assert.equal(idpAnswers.length, 1);
  const idp = idpAnswers[0];
  assert.equal(idp.providerId, 'google.com');
  assert.equal(credential.idToken, idp.oauthIdToken);
  assert.equal(credential.accessToken, idp.oauthAccessToken);

  // The credential on standard output is the one the page posted.
  const [post] = view.callbacks();
  await post.done;
  const posted = JSON.parse(post.request.postData());
  assert.deepEqual(Object.keys(posted), ['provider', 'state', 'credential']);
  assert.deepEqual(posted.credential, credential);
  assert.equal(post.headers['content-type'], 'application/json');

  // The emulator signed the account in through Google.
  const accounts = await started.emulator.accounts();
  const account = accounts.find((item) => item.email === email);
  assert.ok(account, `accounts: ${JSON.stringify(accounts)}`);
  assert.deepEqual(account.providerUserInfo.map((info) => info.providerId), ['google.com']);

  // In-memory persistence: nothing of the signed-in user is in the
  // browser's storage, neither in the SDK's own IndexedDB database nor in
  // any other, nor in localStorage or sessionStorage.
  const stored = await page.evaluate(storedEntries);
  t.diagnostic(`storage after the sign-in: ${JSON.stringify(stored)}`);
  // The SDK's heartbeat record (a date per app) is all there may be.
  const others = stored.filter((entry) => !entry.startsWith('indexedDB firebase-heartbeat-database/'));
  assert.deepEqual(others, [], `storage holds ${JSON.stringify(stored)}`);
  const userEntries = stored.filter((entry) => /authUser|uid|idToken|refreshToken|lovelace/i.test(entry));
  assert.deepEqual(userEntries, [], `storage holds ${JSON.stringify(stored)}`);

  await waitForPortClosed(signIn.port);
  assert.deepEqual(view.errors, []);
  const unexpected = context.blocked.filter((url) => !WIDGET_EXTERNALS.test(url));
  assert.deepEqual(unexpected, [], 'only the emulator widget\'s own stylesheets and script are blocked');
  const { code, lines, stderr } = await native.finish();
  assert.equal(code, 0);
  assert.equal(stderr, '');
  assert.deepEqual(lines, [signIn.replyLine, eventLine]);
});

// A person clicks the moment the button reads "Continue with Google". That
// click must open the popup, popup blocker on, however far the user is from
// Google: the SDK's modules and its API loader answer at loopback speed,
// then about 1 s and about 3 s late.
for (const delayMs of [0, 1000, 3000]) {
  test(`The first click, as soon as the button reads Ready, opens the popup and signs in (SDK answers ${delayMs} ms late, ${ENGINE})`, { timeout: 120000 }, async (t) => {
    const native = startNative();
    t.after(() => native.kill());
    const signIn = await native.startSession({ config: CONFIG });
    const context = await started.browser.newContext({ sdk: 'real', emulatorHost: started.emulator.host, networkDelayMs: delayMs });
    t.after(() => context.close());
    const view = await context.openPage(signIn.url, { waitForReady: false });
    const { page } = view;
    await waitForReadyNow(page, 20000 + 10 * delayMs);
    const popup = await clickForPopup(context, page);
    await popup.waitForLoadState();
    await addEmulatorAccount(popup, 'grace.hopper@example.com', 'Grace Hopper');
    await waitForSignedIn(page, 20000 + 10 * delayMs);
    const event = JSON.parse(await native.nextLine(5000, 'the event line'));
    assert.equal(event.payload.state, signIn.state);
    assert.equal(event.payload.credential.providerId, 'google.com');
    assert.equal(JSON.parse(event.payload.credential.idToken).email, 'grace.hopper@example.com');
    assert.deepEqual(view.errors, []);
    const { code } = await native.finish();
    assert.equal(code, 0);
  });
}
