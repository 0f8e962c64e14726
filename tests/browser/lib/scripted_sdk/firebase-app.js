// Scripted stand-in for the Firebase web SDK's app module, served for
// https://www.gstatic.com/firebasejs/12.1.0/firebase-app.js. It records its
// calls in window.__scriptedSdk (shared with the auth module).
const sdk = (globalThis.__scriptedSdk ??= { calls: [], plan: [], held: [], objects: {} });

export function initializeApp(options, ...rest) {
  const app = { kind: 'app', serial: sdk.calls.length };
  sdk.calls.push({
    fn: 'initializeApp',
    options: JSON.parse(JSON.stringify(options)),
    keys: Object.keys(options),
    extraArgs: rest.length,
  });
  sdk.objects.lastApp = app;
  return app;
}
