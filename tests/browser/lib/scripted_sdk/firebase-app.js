// Scripted stand-in for the Firebase web SDK's app module, served for
// https://www.gstatic.com/firebasejs/12.1.0/firebase-app.js. It records its
// calls in window.__scriptedSdk (shared with the auth module). What the
// page's set-up at load meets is in globalThis.__scriptedSdkSetUp, which the
// tests put in front of the served module text:
//   { getAuthError: { code, message } }        getAuth throws it
//   { persistenceError: { code, message } }    setPersistence rejects with it
//   { holdPersistence: true }                  setPersistence stays pending until
//                                              __scriptedSdk.releaseSetUp()
const sdk = (globalThis.__scriptedSdk ??= { calls: [], plan: [], held: [], objects: {} });

// As the real one does, the same options give the same app again.
export function initializeApp(options, ...rest) {
  const text = JSON.stringify(options);
  const app = sdk.objects.lastApp && sdk.objects.lastAppOptions === text
    ? sdk.objects.lastApp
    : { kind: 'app', serial: sdk.calls.length };
  sdk.objects.lastAppOptions = text;
  sdk.calls.push({
    fn: 'initializeApp',
    options: JSON.parse(JSON.stringify(options)),
    keys: Object.keys(options),
    extraArgs: rest.length,
  });
  sdk.objects.lastApp = app;
  return app;
}
