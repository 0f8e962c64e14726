// A "__FIREBASE_DEFAULTS__" cookie set by a page on another localhost port
// (cookies are not separated by port) must not redirect the sign-in page's
// authentication. When the SDK finds no defaults on the global it reads them
// from that cookie, and an "emulatorHosts.auth" there would make getAuth send
// the popup and the SDK's helper iframe to whatever host the cookie names.
//
// The real firebase@12.1.0 modules sign in against the Auth Emulator, as in
// real_sdk_emulator.test.mjs, but nothing is put on the global before the page
// runs: defaults on the global would hide the cookie from the SDK whatever the
// page does. The emulator is named instead by a thin module in place of
// firebase-auth.js that re-exports the real one, and whose getAuth calls the
// SDK's connectAuthEmulator only when the SDK's own getAuth has connected to
// no emulator. The cookie's choice, if the SDK took it, stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startNative, waitForPortClosed } from './lib/native.mjs';
import { newContext } from './lib/browser.mjs';
import { demoConfig, addEmulatorAccount } from './lib/emulator.mjs';
import { useEmulatorAndBrowser } from './lib/hooks.mjs';
import { openPage, assertReady, assertWorking, waitForSignedIn } from './lib/page.mjs';

const CONFIG = demoConfig();

// What the emulator's account chooser page itself links to on the internet.
const WIDGET_EXTERNALS = /^https:\/\/(unpkg\.com|fonts\.googleapis\.com)\//;

// A loopback HTTP server that answers `respond` and keeps a record of every
// connection and request that reached it.
async function listen(respond) {
  const connections = [];
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push({ method: request.method, url: request.url, host: request.headers.host });
    respond(request, response);
  });
  server.on('connection', (socket) => {
    connections.push(socket.remotePort);
    socket.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    connections,
    requests,
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Chromium only: the cookie's reach is the SDK's doing, the same in every
// engine.
const started = useEmulatorAndBrowser('chromium');

test('A defaults cookie from another localhost port does not redirect the sign-in', { timeout: 90000 }, async (t) => {
  // The host that the cookie names as the auth emulator.
  const named = await listen((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>Not Google</title><p>Not Google');
  });
  t.after(() => named.close());
  const defaults = JSON.stringify({ emulatorHosts: { auth: `127.0.0.1:${named.port}` } });
  const cookieValue = Buffer.from(defaults).toString('base64');
  // Another local app, on a localhost port of its own, that sets the cookie.
  const otherApp = await listen((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    response.end(`<!doctype html><title>Other app</title><script>
document.cookie = ${JSON.stringify(`__FIREBASE_DEFAULTS__=${cookieValue}; path=/`)};
</script>`);
  });
  t.after(() => otherApp.close());

  const native = startNative();
  t.after(() => native.kill());
  const signIn = await native.startSession({ config: CONFIG });
  const { context, blocked } = await newContext(started.browser.browser, { sdk: 'real', emulatorUrl: `http://${started.emulator.host}` });
  t.after(() => context.close());

  const other = await context.newPage();
  await other.goto(`http://localhost:${otherApp.port}/`);
  assert.equal(await other.title(), 'Other app');
  await other.close();

  const view = await openPage(context, signIn.url);
  const { page } = view;
  await assertReady(page);
  // The sign-in page sees the other app's cookie.
  const seen = await page.evaluate(() => document.cookie);
  assert.ok(seen.split('; ').includes(`__FIREBASE_DEFAULTS__=${cookieValue}`), `document.cookie: ${seen}`);

  const email = 'grace.hopper@example.com';
  let popup;
  try {
    [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#continue')]);
    await assertWorking(page);
    await popup.waitForLoadState('domcontentloaded');
  } finally {
    // A diverted SDK loads its helper iframe from the cookie's host first,
    // and opens no popup until that iframe answers: say so before any
    // timeout of the steps above.
    assert.deepEqual(named.requests, [], 'no request reaches the host that the cookie names');
  }
  const handler = new URL(popup.url());
  assert.equal(handler.origin, `http://localhost:${started.emulator.port}`);
  assert.equal(handler.pathname, '/emulator/auth/handler');
  assert.equal(handler.searchParams.get('providerId'), 'google.com');
  assert.deepEqual(JSON.parse(handler.searchParams.get('customParameters')), { prompt: 'select_account' });
  await addEmulatorAccount(popup, email, 'Grace Hopper');
  await waitForSignedIn(page, 20000);

  const eventLine = await native.nextLine(5000, 'the event line');
  const event = JSON.parse(eventLine);
  assert.equal(event.event, 'desktop-oauth-callback');
  assert.equal(event.payload.provider, 'google');
  assert.equal(event.payload.state, signIn.state);
  assert.equal(event.payload.credential.providerId, 'google.com');
  // The emulator's Google ID token carries the claims of the chosen account.
  assert.equal(JSON.parse(event.payload.credential.idToken).email, email);
  const [post] = view.callbacks();
  assert.deepEqual(JSON.parse(post.request.postData()).credential, event.payload.credential);

  await waitForPortClosed(signIn.port);
  // Nothing, not even a connection, reached the cookie's host in the whole
  // sign-in.
  assert.deepEqual(named.requests, []);
  assert.deepEqual(named.connections, []);
  assert.deepEqual(view.errors, []);
  const unexpected = blocked.filter((url) => !WIDGET_EXTERNALS.test(url));
  assert.deepEqual(unexpected, [], 'only the emulator widget\'s own stylesheets and script are blocked');
  const { code, lines, stderr } = await native.finish();
  assert.equal(code, 0);
  assert.equal(stderr, '');
  assert.deepEqual(lines, [signIn.replyLine, eventLine]);
});
