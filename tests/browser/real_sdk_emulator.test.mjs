// The sign-in page with the real firebase@12.1.0 browser modules, signing in
// through a real popup against the Firebase Auth Emulator on loopback. The
// page itself is unchanged: __FIREBASE_DEFAULTS__ points the real getAuth at
// the emulator, and lib/gapi_stand_in.js stands in for Google's API loader.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNative, waitForPortClosed } from './lib/native.mjs';
import { newContext } from './lib/browser.mjs';
import { demoConfig, addEmulatorAccount } from './lib/emulator.mjs';
import { useEmulatorAndBrowser } from './lib/hooks.mjs';
import { openPage, assertReady, assertWorking, waitForButtonText, waitForSignedIn, READY_TEXT } from './lib/page.mjs';

const CONFIG = demoConfig();

// What the emulator's account chooser page itself links to on the internet.
const WIDGET_EXTERNALS = /^https:\/\/(unpkg\.com|fonts\.googleapis\.com)\//;

const started = useEmulatorAndBrowser();

test('A real popup sign-in against the Auth Emulator reaches the application', { timeout: 90000 }, async (t) => {
  const native = startNative();
  t.after(() => native.kill());
  const signIn = await native.startSession({ config: CONFIG });
  const { context, blocked } = await newContext(started.browser, { sdk: 'real', emulatorHost: started.emulator.host });
  t.after(() => context.close());
  // The emulator's answers to the SDK's signInWithIdp calls.
  const idpAnswers = [];
  context.on('response', (response) => {
    if (response.url().includes('/accounts:signInWithIdp')) idpAnswers.push(response.json());
  });
  const view = await openPage(context, signIn.url);
  const { page } = view;
  await assertReady(page);

  await t.test('closing the popup shows nothing and the button is ready again', async () => {
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#continue')]);
    await assertWorking(page);
    await popup.waitForLoadState('domcontentloaded');
    await popup.close();
    // The SDK notices a closed popup only after polling for several seconds.
    await waitForButtonText(page, READY_TEXT, 20000);
    await assertReady(page);
    assert.equal(view.callbacks().length, 0);
  });

  const email = 'ada.lovelace@example.com';
  await t.test('choosing an account in the popup signs in', async () => {
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#continue')]);
    await assertWorking(page);
    const handler = new URL(popup.url());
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
  assert.equal(idpAnswers.length, 1);
  const idp = await idpAnswers[0];
  assert.equal(idp.providerId, 'google.com');
  assert.equal(credential.idToken, idp.oauthIdToken);
  assert.equal(credential.accessToken, idp.oauthAccessToken);

  // The credential on standard output is the one the page posted.
  const [post] = view.callbacks();
  const posted = JSON.parse(post.request.postData());
  assert.deepEqual(Object.keys(posted), ['provider', 'state', 'credential']);
  assert.deepEqual(posted.credential, credential);
  assert.equal(post.headers['content-type'], 'application/json');

  // The emulator signed the account in through Google.
  const accounts = await started.emulator.accounts();
  const account = accounts.find((item) => item.email === email);
  assert.ok(account, `accounts: ${JSON.stringify(accounts)}`);
  assert.deepEqual(account.providerUserInfo.map((info) => info.providerId), ['google.com']);

  // In-memory persistence: nothing of the signed-in user is in the browser's storage.
  const stored = await page.evaluate(async () => {
    const keys = [...Object.keys(localStorage), ...Object.keys(sessionStorage)];
    const databases = (await indexedDB.databases()).map((item) => item.name);
    if (databases.includes('firebaseLocalStorageDb')) {
      const db = await new Promise((resolve, reject) => {
        const request = indexedDB.open('firebaseLocalStorageDb');
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      if (db.objectStoreNames.contains('firebaseLocalStorage')) {
        const all = await new Promise((resolve, reject) => {
          const request = db.transaction('firebaseLocalStorage').objectStore('firebaseLocalStorage').getAllKeys();
          request.onsuccess = () => resolve(request.result);
          request.onerror = () => reject(request.error);
        });
        keys.push(...all.map(String));
      }
      db.close();
    }
    return keys.filter((key) => key.startsWith('firebase:authUser'));
  });
  assert.deepEqual(stored, []);

  await waitForPortClosed(signIn.port);
  assert.deepEqual(view.errors, []);
  const unexpected = blocked.filter((url) => !WIDGET_EXTERNALS.test(url));
  assert.deepEqual(unexpected, [], 'only the emulator widget\'s own stylesheets and script are blocked');
  const { code, lines, stderr } = await native.finish();
  assert.equal(code, 0);
  assert.equal(stderr, '');
  assert.deepEqual(lines, [signIn.replyLine, eventLine]);
});
