// How the sign-in page and the confirmation page look: screenshots into the
// build folder (ZELTO_BROWSER_ARTIFACTS) and the computed styles that the
// page's stylesheet promises, at a desktop and a phone size, in the engine
// that ZELTO_BROWSER_ENGINE names (lib/engines.mjs). Screenshots of Chromium
// keep their names; the other engines' end in "-firefox" or "-webkit".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startNative } from './lib/native.mjs';
import { artifactsDir, SDK_APP_URL, SDK_AUTH_URL } from './lib/browser.mjs';
import { launchEngine, ENGINE } from './lib/engines.mjs';
import { plan, release, waitForHeld, waitForButtonText, waitForSignedIn, READY_TEXT } from './lib/page.mjs';

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
const FONT_FAMILY = 'Inter, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif';

let engine;
let shots;
before(async () => {
  engine = await launchEngine(ENGINE);
  shots = artifactsDir();
});
after(async () => { await engine?.close(); });

async function signInPage(t, viewport, contextOptions = {}) {
  const native = startNative();
  t.after(() => native.kill());
  const signIn = await native.startSession();
  const context = await engine.newContext({ viewport, ...contextOptions });
  t.after(() => context.close());
  const view = await context.openPage(signIn.url, { waitForReady: !contextOptions.unavailable });
  await view.page.waitForFunction(() => {
    const logo = document.querySelector('img.logo');
    return logo && logo.complete && logo.naturalWidth > 0;
  });
  return { native, signIn, ...view };
}

// Selected computed style properties and the box of each selector's element.
async function styles(page, wanted) {
  return page.evaluate((request) => {
    const result = {};
    for (const [selector, properties] of Object.entries(request)) {
      const element = document.querySelector(selector);
      if (!element) { result[selector] = null; continue; }
      const style = getComputedStyle(element);
      const box = element.getBoundingClientRect();
      const entry = { box: { left: box.left, top: box.top, width: box.width, height: box.height, right: box.right, bottom: box.bottom } };
      for (const property of properties) entry[property] = style.getPropertyValue(property);
      result[selector] = entry;
    }
    return result;
  }, wanted);
}

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

// Chromium and Firefox take the whole page; WebDriver takes the viewport,
// which the page fills at both sizes.
async function screenshot(page, name) {
  const file = path.join(shots, ENGINE === 'chromium' ? name : name.replace(/\.png$/, `-${ENGINE}.png`));
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

test('The sign-in page at 1280x800 has the card, the logo and the pill button of its stylesheet', async (t) => {
  const { page } = await signInPage(t, DESKTOP);
  t.diagnostic(`screenshot: ${await screenshot(page, 'sign-in-1280x800.png')}`);

  const s = await styles(page, {
    body: ['margin-top', 'padding-top', 'padding-left', 'display', 'min-height', 'color', 'background-color', 'background-image', 'font-family', 'box-sizing'],
    'main.card': ['width', 'padding-top', 'padding-bottom', 'padding-left', 'padding-right', 'border-top-width', 'border-top-style', 'border-top-color', 'border-radius', 'background-color', 'box-shadow', 'text-align', 'box-sizing'],
    'img.logo': ['display', 'width', 'margin-bottom', 'box-sizing'],
    h1: ['margin-top', 'margin-bottom', 'font-size'],
    p: ['margin-bottom', 'color', 'line-height', 'font-size'],
    '#continue': ['min-height', 'border-radius', 'font-weight', 'font-size', 'font-family', 'cursor', 'background-color', 'color', 'border-top-width', 'border-top-style', 'border-top-color', 'box-shadow', 'opacity', 'box-sizing'],
  });

  const body = s.body;
  assert.equal(body['margin-top'], '0px');
  assert.equal(body['padding-top'], '24px');
  assert.equal(body['padding-left'], '24px');
  assert.equal(body.display, 'grid');
  assert.equal(body['min-height'], '800px');
  assert.equal(body.color, 'rgb(13, 27, 51)');
  assert.equal(body['background-color'], 'rgb(250, 248, 255)');
  assert.equal(body['background-image'],
    'radial-gradient(circle at 8% 10%, rgb(255, 224, 205) 0px, rgba(0, 0, 0, 0) 34%), ' +
    'radial-gradient(circle at 88% 12%, rgb(255, 216, 234) 0px, rgba(0, 0, 0, 0) 38%), ' +
    'radial-gradient(circle at 50% 100%, rgb(221, 216, 255) 0px, rgba(0, 0, 0, 0) 48%), none');
  assert.equal(body['font-family'], FONT_FAMILY);

  const card = s['main.card'];
  assert.equal(card.box.width, 420);
  assert.equal(card['padding-top'], '42px');
  assert.equal(card['padding-bottom'], '42px');
  assert.equal(card['padding-left'], '38px');
  assert.equal(card['padding-right'], '38px');
  assert.equal(card['border-top-width'], '1px');
  assert.equal(card['border-top-style'], 'solid');
  assert.equal(card['border-top-color'], 'rgba(255, 255, 255, 0.8)');
  assert.equal(card['border-radius'], '24px');
  assert.equal(card['background-color'], 'rgba(255, 255, 255, 0.82)');
  assert.equal(card['box-shadow'], 'rgba(38, 30, 90, 0.16) 0px 28px 70px 0px');
  assert.equal(card['text-align'], 'center');
  // The card sits in the middle of the window.
  near(card.box.left + card.box.width / 2, DESKTOP.width / 2, 1, 'card centre x');
  near(card.box.top + card.box.height / 2, DESKTOP.height / 2, 1, 'card centre y');

  const logo = s['img.logo'];
  assert.equal(logo.display, 'block');
  assert.equal(logo.box.width, 156);
  assert.equal(logo['margin-bottom'], '24px');
  near(logo.box.left + logo.box.width / 2, card.box.left + card.box.width / 2, 0.5, 'logo centred in the card');
  near(logo.box.top, card.box.top + 1 + 42, 0.5, 'logo at the top of the card');
  const natural = await page.evaluate(() => {
    const image = document.querySelector('img.logo');
    return [image.naturalWidth, image.naturalHeight, image.alt, image.getAttribute('src')];
  });
  near(logo.box.height, 156 * natural[1] / natural[0], 0.5, 'logo height in proportion');
  assert.deepEqual(natural.slice(2), ['Zelto', '/zelto-logo.png']);

  assert.equal(s.h1['margin-top'], '0px');
  assert.equal(s.h1['margin-bottom'], '8px');
  assert.equal(s.h1['font-size'], '25px');
  near(s.h1.box.top, logo.box.bottom + 24, 0.5, 'heading 24px below the logo');
  assert.equal(s.p['margin-bottom'], '26px');
  assert.equal(s.p.color, 'rgb(89, 97, 122)');
  assert.equal(s.p['line-height'], `${parseFloat(s.p['font-size']) * 1.5}px`);

  const button = s['#continue'];
  assert.equal(button.box.width, 420 - 2 - 2 * 38, 'the button fills the card');
  assert.ok(button.box.height >= 48, `button height ${button.box.height}`);
  assert.equal(button['min-height'], '48px');
  assert.equal(button['border-radius'], '999px');
  assert.equal(button['font-weight'], '600');
  assert.equal(button['font-size'], '15px');
  assert.equal(button['font-family'], FONT_FAMILY);
  assert.equal(button.cursor, 'pointer');
  assert.equal(button['background-color'], 'rgb(255, 255, 255)');
  assert.equal(button.color, 'rgb(13, 27, 51)');
  assert.equal(button['border-top-width'], '1px');
  assert.equal(button['border-top-style'], 'solid');
  assert.equal(button['border-top-color'], 'rgba(13, 27, 51, 0.15)');
  assert.equal(button['box-shadow'], 'rgba(0, 0, 0, 0.16) 0px 8px 22px 0px');
  assert.equal(button.opacity, '1');

  for (const selector of ['body', 'main.card', 'img.logo', '#continue']) {
    assert.equal(s[selector]['box-sizing'], 'border-box', `${selector} box-sizing`);
  }
  assert.equal(await page.title(), 'Sign in to Zelto Desktop');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');

  // Crisp on a 2x display: the image has at least twice the pixels shown.
  assert.ok(natural[0] >= 2 * 156, `the logo is ${natural[0]}x${natural[1]} pixels, too few for 156 CSS pixels at 2x`);
  t.diagnostic(`logo image: ${natural[0]}x${natural[1]} pixels, shown ${logo.box.width}x${logo.box.height}`);
});

test('At twice the pixel density the logo stays sharp', { skip: ENGINE !== 'chromium' && 'Chromium only: the others are not given a pixel density here' }, async (t) => {
  const { page } = await signInPage(t, DESKTOP, { deviceScaleFactor: 2 });
  const file = path.join(shots, 'sign-in-card-1280x800@2x.png');
  await page.locator('main.card').screenshot({ path: file });
  t.diagnostic(`screenshot: ${file}`);
  const logo = await page.evaluate(() => {
    const image = document.querySelector('img.logo');
    return { shown: image.getBoundingClientRect().width, natural: image.naturalWidth, density: devicePixelRatio };
  });
  assert.equal(logo.density, 2);
  assert.equal(logo.shown, 156);
  assert.ok(logo.natural >= logo.shown * logo.density, `${logo.natural} image pixels for ${logo.shown * logo.density} device pixels`);
});

test('Working dims the button, and a failure shows the error box in its colours', async (t) => {
  const { page } = await signInPage(t, DESKTOP);
  await plan(page, { hold: true });
  await page.click('#continue');
  await waitForHeld(page);
  // The pointer away from the button (Playwright's pages only; the others
  // have not moved it there).
  await page.mouse?.move(640, 0);
  const working = await styles(page, { '#continue': ['opacity', 'cursor'] });
  assert.equal(working['#continue'].opacity, '0.6');
  assert.equal(working['#continue'].cursor, 'wait');
  t.diagnostic(`screenshot: ${await screenshot(page, 'sign-in-working-1280x800.png')}`);

  await release(page, { error: { code: 'auth/internal-error', message: 'Firebase: Error (auth/internal-error).' } });
  await waitForButtonText(page, READY_TEXT);
  const s = await styles(page, {
    '#error': ['display', 'margin-top', 'padding-top', 'padding-left', 'border-radius', 'color', 'background-color', 'border-top-width', 'border-top-style', 'border-top-color', 'font-size', 'box-sizing'],
    '#continue': ['opacity', 'cursor'],
    'main.card': [],
  });
  const error = s['#error'];
  assert.notEqual(error.display, 'none');
  assert.equal(error['margin-top'], '16px');
  assert.equal(error['padding-top'], '11px');
  assert.equal(error['padding-left'], '11px');
  assert.equal(error['border-radius'], '9px');
  assert.equal(error.color, 'rgb(193, 49, 49)');
  assert.equal(error['background-color'], 'rgb(255, 240, 242)');
  assert.equal(error['border-top-width'], '1px');
  assert.equal(error['border-top-style'], 'solid');
  assert.equal(error['border-top-color'], 'rgb(244, 203, 209)');
  assert.equal(error['font-size'], '13px');
  assert.equal(error['box-sizing'], 'border-box');
  assert.ok(error.box.bottom <= s['main.card'].box.bottom, 'the error box lies inside the card');
  assert.equal(s['#continue'].opacity, '1');
  t.diagnostic(`screenshot: ${await screenshot(page, 'sign-in-error-1280x800.png')}`);
});

test('At 390x844 the card fits the phone and nothing is clipped', async (t) => {
  const { page } = await signInPage(t, PHONE);
  t.diagnostic(`screenshot: ${await screenshot(page, 'sign-in-390x844.png')}`);
  const s = await styles(page, { 'main.card': [], 'img.logo': [], h1: [], p: [], '#continue': [] });
  const card = s['main.card'].box;
  assert.equal(card.width, PHONE.width - 2 * 24, 'min(420px, 100%) inside 24px of padding');
  near(card.left, 24, 0.5, 'card left');
  assert.ok(card.top >= 0 && card.bottom <= PHONE.height, `card box ${JSON.stringify(card)} inside the window`);
  for (const selector of ['img.logo', 'h1', 'p', '#continue']) {
    const box = s[selector].box;
    assert.ok(box.left >= card.left + 38 - 0.5 && box.right <= card.right - 38 + 0.5, `${selector} ${JSON.stringify(box)} inside the card's padding`);
  }
  assert.equal(s['img.logo'].box.width, 156);
  const overflow = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    clipped: [...document.querySelectorAll('main *')].filter((element) => element.scrollWidth > element.clientWidth + 1).map((element) => element.tagName),
  }));
  assert.equal(overflow.page, PHONE.width, 'no sideways scrolling');
  assert.deepEqual(overflow.clipped, []);

  // An error message fits too.
  await plan(page, { error: { message: 'Firebase: A network AuthError (such as timeout, interrupted connection or unreachable host) has occurred. (auth/network-request-failed).' } });
  await page.click('#continue');
  await waitForButtonText(page, READY_TEXT);
  const errorBox = (await styles(page, { '#error': [] }))['#error'].box;
  assert.ok(errorBox.left >= card.left && errorBox.right <= card.right, 'the error box fits the card');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), PHONE.width);
  t.diagnostic(`screenshot: ${await screenshot(page, 'sign-in-error-390x844.png')}`);
});

test('Without the SDK the button is an empty dark pill', async (t) => {
  const { page } = await signInPage(t, DESKTOP, { unavailable: [SDK_APP_URL, SDK_AUTH_URL] });
  const s = await styles(page, { '#continue': ['background-color', 'color', 'border-top-style', 'border-radius', 'min-height', 'box-shadow'] });
  const button = s['#continue'];
  assert.equal(button['background-color'], 'rgb(17, 17, 17)');
  assert.equal(button.color, 'rgb(255, 255, 255)');
  assert.equal(button['border-top-style'], 'none');
  assert.equal(button['border-radius'], '999px');
  assert.equal(button.box.height, 48);
  assert.equal(button['box-shadow'], 'rgba(0, 0, 0, 0.16) 0px 8px 22px 0px');
  t.diagnostic(`screenshot: ${await screenshot(page, 'sign-in-no-sdk-1280x800.png')}`);
});

test('The confirmation page shows a green check mark, the heading and the sentence, centred', async (t) => {
  for (const viewport of [DESKTOP, PHONE]) {
    await t.test(`${viewport.width}x${viewport.height}`, async (st) => {
      const { page, native } = await signInPage(st, viewport);
      await plan(page, { credential: { providerId: 'google.com', idToken: 'look' } });
      await page.click('#continue');
      await waitForSignedIn(page);
      await native.nextLine(5000, 'the event line');
      const name = `signed-in-${viewport.width}x${viewport.height}.png`;
      st.diagnostic(`screenshot: ${await screenshot(page, name)}`);
      const s = await styles(page, {
        body: ['margin-top', 'display', 'background-color', 'color', 'font-family'],
        'main.card': ['padding-top', 'padding-left', 'text-align'],
        '.check': ['font-size', 'color'],
        p: ['color'],
      });
      assert.equal(s.body['margin-top'], '0px');
      assert.equal(s.body.display, 'grid');
      assert.equal(s.body['background-color'], 'rgb(250, 248, 255)');
      assert.equal(s.body.color, 'rgb(13, 27, 51)');
      assert.equal(s.body['font-family'], '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif');
      assert.equal(s['main.card']['padding-top'], '44px');
      assert.equal(s['main.card']['padding-left'], '44px');
      assert.equal(s['main.card']['text-align'], 'center');
      assert.equal(s['.check']['font-size'], '44px');
      assert.equal(s['.check'].color, 'rgb(34, 160, 107)');
      assert.equal(s.p.color, 'rgb(89, 97, 122)');
      const card = s['main.card'].box;
      near(card.left + card.width / 2, viewport.width / 2, 1, 'card centre x');
      near(card.top + card.height / 2, viewport.height / 2, 1, 'card centre y');
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), viewport.width);
    });
  }
});
