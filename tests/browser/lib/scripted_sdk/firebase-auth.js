// Scripted stand-in for the Firebase web SDK's auth module, served for
// https://www.gstatic.com/firebasejs/12.1.0/firebase-auth.js. Every call is
// recorded in window.__scriptedSdk.calls; what signInWithPopup does is taken
// from the front of window.__scriptedSdk.plan, which the test fills:
//   { credential: <json> }            resolves with a result whose credential's toJSON gives <json>
//   { noCredential: true }            resolves with a result without a credential
//   { error: { code, message } }      rejects with an Error carrying code and message
//   { errorObject: <value> }          rejects with that value as it is
//   { hold: true }                    stays pending until __scriptedSdk.release(step)
const sdk = (globalThis.__scriptedSdk ??= { calls: [], plan: [], held: [], objects: {} });

export const inMemoryPersistence = Object.freeze({ type: 'NONE', scripted: 'inMemoryPersistence' });
export const browserLocalPersistence = Object.freeze({ type: 'LOCAL', scripted: 'browserLocalPersistence' });

const setUp = globalThis.__scriptedSdkSetUp ?? {};

function failure({ code, message }) {
  const error = new Error(message);
  if (code !== undefined) error.code = code;
  return error;
}

// As the real one does, an app has one auth.
export function getAuth(app, ...rest) {
  sdk.calls.push({
    fn: 'getAuth',
    appIsLastApp: app === sdk.objects.lastApp,
    authIsSetUpAuth: Boolean(app && app.auth) && app.auth === sdk.objects.setUpAuth,
    extraArgs: rest.length,
  });
  if (setUp.getAuthError) throw failure(setUp.getAuthError);
  app.auth ??= { kind: 'auth', app };
  sdk.objects.lastAuth = app.auth;
  return app.auth;
}

export async function setPersistence(auth, persistence) {
  sdk.calls.push({
    fn: 'setPersistence',
    authIsLastAuth: auth === sdk.objects.lastAuth,
    inMemory: persistence === inMemoryPersistence,
  });
  await new Promise((resolve) => setTimeout(resolve, 0));
  if (setUp.holdPersistence) await new Promise((resolve) => { sdk.releaseSetUp = resolve; });
  if (setUp.persistenceError) throw failure(setUp.persistenceError);
  sdk.objects.setUpAuth = auth;
  sdk.calls.push({ fn: 'setPersistence done' });
}

export class GoogleAuthProvider {
  constructor(...args) {
    this.customParameters = {};
    sdk.calls.push({ fn: 'new GoogleAuthProvider', args: args.length });
    sdk.objects.lastProvider = this;
  }

  setCustomParameters(parameters) {
    this.customParameters = { ...parameters };
    sdk.calls.push({ fn: 'setCustomParameters', parameters: JSON.parse(JSON.stringify(parameters)) });
    return this;
  }

  static credentialFromResult(result) {
    sdk.calls.push({ fn: 'credentialFromResult', resultIsLastResult: result === sdk.objects.lastResult });
    return result && result.credential ? result.credential : null;
  }
}

function outcome(step) {
  if (step.error) {
    const error = new Error(step.error.message ?? '');
    if (!('message' in step.error)) delete error.message;
    if (step.error.code !== undefined) error.code = step.error.code;
    throw error;
  }
  if ('errorObject' in step) throw step.errorObject;
  const credentialJson = step.credential;
  const result = {
    user: { uid: 'scripted-user' },
    credential: step.noCredential ? null : { providerId: 'google.com', toJSON: () => JSON.parse(JSON.stringify(credentialJson)) },
  };
  sdk.objects.lastResult = result;
  return result;
}

export async function signInWithPopup(auth, provider) {
  sdk.calls.push({
    fn: 'signInWithPopup',
    authIsLastAuth: auth === sdk.objects.lastAuth,
    providerIsLastProvider: provider === sdk.objects.lastProvider,
    // The page's own click handler is still running: the click's user
    // activation cannot have ended in between.
    duringClick: globalThis.event !== undefined && globalThis.event.type === 'click' && globalThis.event.isTrusted,
    customParameters: { ...provider.customParameters },
  });
  let step = sdk.plan.shift() ?? { hold: true };
  if (step.hold) {
    step = await new Promise((resolve) => sdk.held.push(resolve));
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  return outcome(step);
}

sdk.release = (step) => {
  const resolve = sdk.held.shift();
  if (!resolve) throw new Error('no signInWithPopup call is held');
  resolve(step);
};
