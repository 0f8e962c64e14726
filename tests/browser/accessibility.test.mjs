// axe-core (the npm package, pinned in package-lock.json) over the sign-in
// page in each of its states and over the confirmation page that replaces
// it, in Chromium, with the scripted SDK modules (lib/scripted_sdk): before
// the set-up has settled, Ready, Working, showing a failure, and signed in.
// Each state must have no violation of axe's default rules; what axe found
// is printed otherwise. Beside axe, the state's button and error box are
// looked up by their roles and accessible names, as assistive technology
// finds them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { startNative } from './lib/native.mjs';
import { launchEngine, ENGINE } from './lib/engines.mjs';
import {
  plan, release, waitForHeld, waitForButtonText, waitForSignedIn, READY_TEXT, WORKING_TEXT, SIGNED_IN_TITLE,
} from './lib/page.mjs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const AXE_VERSION = require('axe-core/package.json').version;

const FAILURE = 'Firebase: Error (auth/internal-error).';
const CREDENTIAL = { providerId: 'google.com', signInMethod: 'google.com', idToken: 'accessibility' };

let engine;
before(async () => {
  if (ENGINE === 'chromium') engine = await launchEngine(ENGINE);
});
after(async () => { await engine?.close(); });

// axe's results for the page's document as it is now. The script goes in
// anew each time: a document written over the page has lost nothing of the
// window, but the test does not rely on that.
async function axe(page) {
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(() => window.axe.run(document, { resultTypes: ['violations', 'incomplete'] }));
}

function describe(results) {
  return results.map((rule) => [
    `${rule.id} (${rule.impact ?? 'no impact'}): ${rule.help}`,
    ...rule.nodes.map((node) => `  ${node.target.join(' ')}: ${node.failureSummary ?? ''}`.replace(/\n/g, ' ')),
  ].join('\n')).join('\n');
}

// No violation; the rules named in `applied` must have been checked and
// passed here, so that a page they do not reach cannot pass unseen.
async function assertNoViolation(t, page, applied) {
  const results = await axe(page);
  assert.deepEqual(results.violations.map((rule) => rule.id), [], `axe ${AXE_VERSION} found:\n${describe(results.violations)}`);
  const passed = results.passes.map((rule) => rule.id);
  for (const id of applied) assert.ok(passed.includes(id), `axe's ${id} did not pass here (passed: ${passed.join(', ')})`);
  if (results.incomplete.length) t.diagnostic(`axe ${AXE_VERSION} left for review:\n${describe(results.incomplete)}`);
}

test('axe finds no violation on the sign-in page in any state, nor on the confirmation page', { skip: ENGINE !== 'chromium' && 'Chromium only' }, async (t) => {
  const native = startNative();
  t.after(() => native.kill());
  const signIn = await native.startSession();
  // The set-up held until the first state has been looked at.
  const context = await engine.newContext({ scriptedSetUp: { holdPersistence: true } });
  t.after(() => context.close());
  const { page } = await context.openPage(signIn.url, { waitForReady: false });
  await page.waitForFunction(() => typeof window.__scriptedSdk?.releaseSetUp === 'function', undefined, { timeout: 5000 });
  const PAGE_RULES = ['button-name', 'html-has-lang', 'image-alt', 'document-title'];

  await t.test('before the set-up: the empty button is named and unavailable', async (st) => {
    await assertNoViolation(st, page, PAGE_RULES);
    const button = page.getByRole('button', { name: READY_TEXT });
    assert.equal(await button.textContent(), '');
    assert.equal(await button.getAttribute('aria-disabled'), 'true');
  });

  await t.test('Ready: the button is named by its text', async (st) => {
    await page.evaluate(() => window.__scriptedSdk.releaseSetUp());
    await waitForButtonText(page, READY_TEXT);
    await assertNoViolation(st, page, [...PAGE_RULES, 'color-contrast']);
    const button = page.getByRole('button', { name: READY_TEXT });
    assert.equal(await button.getAttribute('aria-label'), null);
    assert.equal(await button.getAttribute('aria-disabled'), null);
    assert.equal(await page.getByRole('alert').count(), 0, 'no alert while the error box is hidden');
  });

  await t.test('Working: the button is busy', async (st) => {
    await plan(page, { hold: true });
    await page.click('#continue');
    await waitForHeld(page);
    await assertNoViolation(st, page, PAGE_RULES);
    const button = page.getByRole('button', { name: WORKING_TEXT });
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    assert.equal(await button.isDisabled(), true);
  });

  await t.test('a failure: the error box is an alert holding the message', async (st) => {
    await release(page, { error: { code: 'auth/internal-error', message: FAILURE } });
    await waitForButtonText(page, READY_TEXT);
    await assertNoViolation(st, page, [...PAGE_RULES, 'color-contrast']);
    assert.equal(await page.getByRole('alert').textContent(), FAILURE);
    assert.equal(await page.getByRole('button', { name: READY_TEXT }).getAttribute('aria-busy'), null);
  });

  await t.test('the confirmation page', async (st) => {
    await plan(page, { credential: CREDENTIAL });
    await page.click('#continue');
    await waitForSignedIn(page);
    await native.nextLine(5000, 'the event line');
    assert.equal(await page.title(), SIGNED_IN_TITLE);
    await assertNoViolation(st, page, ['html-has-lang', 'document-title', 'page-has-heading-one', 'color-contrast']);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  });
});
