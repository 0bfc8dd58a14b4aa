// Home, navigation with the Xbox build, the window requests (close, drag,
// external address), right-click, and what the page loads.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { commandNames, emit, enter, openPage, screenState, shellRequests, startHarness, type Harness } from './harness';

let harness: Harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(async () => harness?.close());

const screen = async (p: Page) => (await screenState(p)).screen;
const clickText = (p: Page, text: string) => p.click(`[role="button"]:text-is("${text}")`);
const openBody = (p: Page) => enter(p, () => p.click('[data-testid="tile-body"]'), 'guitar_xbox');
const openDongle = (p: Page) => enter(p, () => p.click('[data-testid="tile-dongle"]'), 'guitar_xbox_dongle');
const toFretNeck = (p: Page) => enter(p, () => p.click('img[alt="Continue to Fret Neck Update"]'), 'guitar_xbox');

async function contextMenuCancelled(p: Page): Promise<boolean> {
  return p.evaluate(() => {
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  });
}

describe('a page that starts during an update', () => {
  // A page that came back (its process died) says it is ready, hears the
  // statuses again and goes to the screen of the device being updated.
  it('announces itself and goes to the updating device screen', async () => {
    const p = await openPage(harness);
    await expect.poll(() => shellRequests(p, 'shell:ready')).toHaveLength(1);
    await emit(p, 'guitar_xbox_dongle:status', 'CONNECTED');
    expect(await screen(p)).toBe('home');
    await emit(p, 'guitar_xbox:status', 'UPDATING');
    expect(await screenState(p)).toMatchObject({ screen: 'guitar_body_xb', deviceState: 'UPDATING' });
    await expect.poll(() => commandNames(p)).toContain('guitar_xbox_monitor_start');
    await p.close();
  });
});

describe('home', () => {
  it('shows the Xbox title, version and tiles, and prepares the update', async () => {
    const p = await openPage(harness);
    expect(await p.textContent('.title-bar__title')).toBe('Tervane Guitar Controller Xbox Firmware Updater');
    expect(await p.textContent('.title-bar__version')).toBe('Firmware Version: v3.2.0');
    expect(await p.getAttribute('[data-testid="tile-body"]', 'src')).toBe('./imgs/btn/btn_platform_guitar_body_xb.png');
    expect(await p.getAttribute('[data-testid="tile-dongle"]', 'src')).toBe('./imgs/btn/btn_platform_guitar_dongle_xb.png');
    await expect.poll(() => commandNames(p)).toEqual(['guitar_xbox_prepare_update']);
    await p.close();
  });

  it('loads every file from the page itself, with its fonts, and nothing else', async () => {
    const p = await openPage(harness);
    const fonts = await p.evaluate(async () => {
      await document.fonts.load('12px AnekBangla');
      await document.fonts.load('700 12px AnekBangla');
      await document.fonts.load('700 16px AnekBangla-Bold');
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
    });
    expect(fonts).toEqual(expect.arrayContaining(['AnekBangla 100 900', 'AnekBangla 700', 'AnekBangla-Bold 100 900']));
    const images = await p.evaluate(() => [...document.images].map((img) => [img.src, img.naturalWidth > 0]));
    expect(images.every(([, loaded]) => loaded)).toBe(true);
    expect(harness.badRequests).toEqual([]);
    await p.close();
  });
});

describe('navigation with the Xbox build', () => {
  it('walks home -> body -> fret neck -> receiver -> home, resetting where the buttons say', async () => {
    const p = await openPage(harness);
    await openBody(p);
    expect(await screen(p)).toBe('guitar_body_xb');
    await emit(p, 'guitar_xbox:status', 'UPDATED');
    await toFretNeck(p);
    expect(await screenState(p)).toMatchObject({ screen: 'guitar_neck_update_tip', platform: 'guitar_xbox', deviceState: 'UPDATED' });
    expect(await p.textContent('.title-bar__title')).toBe('Tervane Guitar Controller Xbox Firmware Updater');
    expect(await p.textContent('.neck__instructions')).toContain(
      'B) While the controller is off, hold Green, Yellow, and Orange, then power it on using the Tervane Home button.',
    );

    await enter(p, () => clickText(p, 'Continue to Dongle update'), 'guitar_xbox_dongle');
    expect(await screenState(p)).toMatchObject({ screen: 'guitar_dongle_xb', deviceState: 'NOT CONNECTED', progressState: 0 });
    // The body screen's subscription is gone with it.
    await emit(p, 'guitar_xbox:status', 'CONNECTED');
    expect((await screenState(p)).deviceState).toBe('NOT CONNECTED');

    await emit(p, 'guitar_xbox_dongle:update_progress', 100);
    await emit(p, 'guitar_xbox_dongle:status', 'UPDATED');
    await clickText(p, 'Return to Homepage');
    expect(await screenState(p)).toMatchObject({ screen: 'home', deviceState: 'NOT CONNECTED', progressState: 0 });

    await openDongle(p);
    expect(await screen(p)).toBe('guitar_dongle_xb');
    await expect.poll(() => commandNames(p)).toEqual([
      'guitar_xbox_prepare_update',
      'guitar_xbox_monitor_start',
      'rslog',
      'guitar_xbox_monitor_start', // fret-neck screen, with the build platform
      'guitar_xbox_dongle_monitor_start',
      'rslog',
      'rslog',
      'guitar_xbox_prepare_update', // home again
      'guitar_xbox_dongle_monitor_start',
    ]);
    await p.close();
  });

  it('keeps the status when the fret-neck Return to Homepage is not used', async () => {
    const p = await openPage(harness);
    await openBody(p);
    await emit(p, 'guitar_xbox:update_progress', 100);
    await emit(p, 'guitar_xbox:status', 'UPDATED');
    await toFretNeck(p);
    // The fret-neck screen listens on the body's platform too.
    await emit(p, 'guitar_xbox:status', 'CONNECTED');
    expect(await screenState(p)).toMatchObject({ deviceState: 'CONNECTED', progressState: 100 });
    await clickText(p, 'Return to Homepage');
    expect(await screenState(p)).toMatchObject({ screen: 'home', deviceState: 'NOT CONNECTED' });
    await p.close();
  });
});

describe('window requests', () => {
  it('closes from the title-bar icon, the home button and every Close button', async () => {
    const p = await openPage(harness);
    await p.click('.title-bar__close');
    await p.click('[data-testid="home-close"]');
    await openDongle(p);
    await emit(p, 'guitar_xbox_dongle:status', 'UPDATED');
    await clickText(p, 'Close');
    await p.evaluate(() => window.__TERVANE_TEST__!.setTab('guitar_neck_update_tip'));
    await clickText(p, 'Close');
    expect(await shellRequests(p, 'shell:close')).toHaveLength(4);
    expect(await screen(p)).toBe('guitar_neck_update_tip');
    await p.close();
  });

  it('drags the window from the title bar but not from its close icon', async () => {
    const p = await openPage(harness);
    await p.mouse.move(300, 13);
    await p.mouse.down();
    await p.mouse.up();
    await p.click('.title-bar__title');
    await p.click('.title-bar__close');
    await p.mouse.move(300, 200);
    await p.mouse.down();
    await p.mouse.up();
    expect(await shellRequests(p, 'shell:drag')).toHaveLength(2);
    expect(await p.evaluate(() => getComputedStyle(document.querySelector('.title-bar__row')!).cursor)).toBe('move');
    await p.close();
  });

  it('keeps the page when a file is dropped on the window', async () => {
    const p = await openPage(harness);
    const cancelled = await p.evaluate(() =>
      ['dragover', 'drop'].map((type) => {
        const event = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
        document.querySelector('.home')!.dispatchEvent(event);
        return event.defaultPrevented;
      }),
    );
    expect(cancelled).toEqual([true, true]);
    await p.close();
  });

  it('opens the tutorial address from the fret-neck screen', async () => {
    const p = await openPage(harness);
    await p.evaluate(() => window.__TERVANE_TEST__!.setTab('guitar_neck_update_tip'));
    await p.click('img[alt="Watch guide"]');
    const [request] = await shellRequests(p, 'shell:open_external');
    expect(request.args.url).toMatch(/^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/);
    await p.close();
  });
});

describe('right-click', () => {
  it('is left alone until a device screen has been shown, then cancelled everywhere', async () => {
    const p = await openPage(harness);
    expect(await contextMenuCancelled(p)).toBe(false);
    await openBody(p);
    expect(await contextMenuCancelled(p)).toBe(true);
    await emit(p, 'guitar_xbox:status', 'UPDATED');
    await toFretNeck(p);
    await clickText(p, 'Return to Homepage');
    expect(await screen(p)).toBe('home');
    expect(await contextMenuCancelled(p)).toBe(true);
    await p.close();
  });
});

describe('state hook', () => {
  it('pushes the page state to the shell on every change', async () => {
    const p = await openPage(harness);
    await openBody(p);
    await emit(p, 'guitar_xbox:status', 'CONNECTED');
    const pushed = (await shellRequests(p, 'shell:state')).map((m) => m.args);
    expect(pushed[0]).toEqual({ screen: 'home', tab: 0, platform: null, deviceState: 'NOT CONNECTED', progressState: 0, closeConfirm: false });
    expect(pushed.at(-1)).toEqual({ screen: 'guitar_body_xb', tab: 2, platform: 'guitar_xbox', deviceState: 'CONNECTED', progressState: 0, closeConfirm: false });
    await p.close();
  });
});
