#include "oauth/sign_in_page.h"

#include "json/json_write.h"

namespace zelto {
namespace {

// The module's first statement fixes the SDK's defaults before getAuth reads
// them. Without a global, the SDK falls back to a "__FIREBASE_DEFAULTS__"
// cookie, and cookies are shared by every port of localhost: any other local
// page could name an auth emulator of its own and take over the popup. With
// ??= the defaults that an embedding (or a test) set on the global before the
// page ran still apply; a cookie cannot set a global.
//
// What may take time is done once, as the module runs. A click may open the
// popup only while its user activation lasts: in WebKit that is shorter than
// a network fetch, in Chromium and Firefox about 5 seconds. signInWithPopup
// first loads the SDK's helper frame from the auth domain (the API loader,
// then the frame, which loads the loader again), so the set-up loads it:
// the SDK does so itself as setPersistence's queue starts where the user
// agent names Safari, and elsewhere only at the first sign-in, inside the
// click, which a slow network then outlasts. Its resolver's _initialize is
// the SDK's own call for that, on the version pinned above (where it is
// missing, the click loads the frame as before); a frame that fails to load
// is loaded again at the click, as the SDK would. The button
// becomes "Continue with Google" only once the set-up has settled: until
// then it stays as the markup has it, empty, dark and deaf, so no click can
// come that could only be blocked. A set-up that failed makes the button
// ready all the same and throws at the click, into the same error box as
// any other failure. No popup may sign a user in before the persistence is
// in memory, or the user could land in the browser's storage.
//
// For assistive technology: while the button is empty its aria-label names
// it and aria-disabled says it takes no click; ready() drops both, so that
// its text is its name. It is aria-busy while an attempt runs. The error
// box is an alert, announced when it shows a failure. The confirmation
// page, written over this document, names no language: it takes this
// page's.
constexpr std::string_view PAGE_HEAD = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Sign in to Zelto Desktop</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:grid;place-items:center;padding:24px;font-family:Inter,-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif;color:#0d1b33;background:radial-gradient(circle at 8% 10%,#ffe0cd 0,transparent 34%),radial-gradient(circle at 88% 12%,#ffd8ea 0,transparent 38%),radial-gradient(circle at 50% 100%,#ddd8ff 0,transparent 48%),#faf8ff}
.card{width:min(420px,100%);padding:42px 38px;border:1px solid rgba(255,255,255,.8);border-radius:24px;background:rgba(255,255,255,.82);box-shadow:0 28px 70px rgba(38,30,90,.16);text-align:center}
.logo{display:block;width:156px;height:auto;margin:0 auto 24px}
h1{margin:0 0 8px;font-size:25px}
p{margin:0 0 26px;color:#59617a;line-height:1.5}
button{width:100%;min-height:48px;border:0;border-radius:999px;font-family:inherit;font-size:15px;font-weight:600;cursor:pointer;background:#111;color:#fff;box-shadow:0 8px 22px rgba(0,0,0,.16)}
button.google{background:#fff;color:#0d1b33;border:1px solid rgba(13,27,51,.15)}
button:disabled{opacity:.6;cursor:wait}
.error{margin-top:16px;padding:11px;border-radius:9px;color:#c13131;background:#fff0f2;border:1px solid #f4cbd1;font-size:13px}
</style>
</head>
<body>
<main class="card">
<img class="logo" src="/zelto-logo.png" alt="Zelto">
<h1>Continue to Zelto Desktop</h1>
<p>Sign in securely in your browser. Your password is never shared with the desktop app.</p>
<button id="continue" aria-label="Continue with Google" aria-disabled="true"></button>
<div id="error" class="error" role="alert" hidden></div>
</main>
<script type="module">
import { initializeApp } from "https://www.gstatic.com/firebasejs/12.1.0/firebase-app.js";
import { getAuth, GoogleAuthProvider, inMemoryPersistence, setPersistence, signInWithPopup } from "https://www.gstatic.com/firebasejs/12.1.0/firebase-auth.js";
globalThis.__FIREBASE_DEFAULTS__ ??= {};
const providerName=)PAGE";

constexpr std::string_view PAGE_TAIL = R"PAGE(;
const READY_TEXT = "Continue with Google";
const button = document.getElementById("continue");
const errorBox = document.getElementById("error");
let setUpFailure = null;
const signIn = async () => {
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  errorBox.hidden = true;
  button.textContent = "Signing in…";
  try {
    if (setUpFailure) throw setUpFailure.error;
    const app = initializeApp(config);
    const auth = getAuth(app);
    const provider = new GoogleAuthProvider();
    provider.setCustomParameters({ prompt: "select_account" });
    const result = await signInWithPopup(auth, provider);
    const credential = GoogleAuthProvider.credentialFromResult(result);
    if (!credential) {
      throw new Error("The provider did not return a credential.");
    }
    const response = await fetch("/callback", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ provider: providerName, state: state, credential: credential.toJSON() }),
    });
    if (response.status < 200 || response.status > 299) {
      throw new Error("Zelto Desktop rejected the sign-in response.");
    }
    const html = await response.text();
    document.open();
    document.write(html);
    document.close();
    document.documentElement.lang ||= "en";
  } catch (error) {
    const code = error && error.code;
    if (code !== "auth/popup-closed-by-user" && code !== "auth/cancelled-popup-request") {
      const message = error && error.message;
      errorBox.textContent = message ? String(message) : "Sign-in failed.";
      errorBox.hidden = false;
    }
    button.disabled = false;
    button.removeAttribute("aria-busy");
    button.textContent = READY_TEXT;
  }
};
const ready = () => {
  button.className = "google";
  button.textContent = READY_TEXT;
  button.removeAttribute("aria-label");
  button.removeAttribute("aria-disabled");
  button.addEventListener("click", signIn);
};
(async () => {
  const auth = getAuth(initializeApp(config));
  await setPersistence(auth, inMemoryPersistence);
  try {
    await auth._popupRedirectResolver?._initialize?.(auth);
  } catch {
    // The click loads the frame again and shows what fails.
  }
})().then(ready, (error) => {
  setUpFailure = { error };
  ready();
});
</script></body></html>)PAGE";

}  // namespace

const std::array<std::string_view, 4> SIGN_IN_PAGE_TEMPLATE = {
    PAGE_HEAD, "; const state=", "; const config=", PAGE_TAIL};

std::string firebase_config_text(const FirebaseClientConfig& config) {
  std::string text = "{";
  for (const auto& field : FIREBASE_CONFIG_FIELDS) {
    if (text.size() > 1) text.push_back(',');
    write_json_string(field.name, text);
    text.push_back(':');
    write_json_string(config.*field.text, text);
  }
  text.push_back('}');
  return text;
}

std::shared_ptr<const ServedPage> render_sign_in_page(
    std::string_view provider, std::string_view state,
    const FirebaseClientConfig& config) {
  auto page = std::make_shared<ServedPage>();
  std::string& insertions = page->insertions;
  insertions.reserve(provider.size() + state.size() + 256);
  write_json_string(provider, insertions);
  const std::size_t provider_end = insertions.size();
  write_json_string(state, insertions);
  const std::size_t state_end = insertions.size();
  insertions.append(firebase_config_text(config));
  const std::string_view text = insertions;
  page->pieces = {SIGN_IN_PAGE_TEMPLATE[0],
                  text.substr(0, provider_end),
                  SIGN_IN_PAGE_TEMPLATE[1],
                  text.substr(provider_end, state_end - provider_end),
                  SIGN_IN_PAGE_TEMPLATE[2],
                  text.substr(state_end),
                  SIGN_IN_PAGE_TEMPLATE[3]};
  return page;
}

}  // namespace zelto
