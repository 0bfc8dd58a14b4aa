// Device screens as the user sees them: status texts, colours, buttons and
// progress for every status, the event flow through "rslog", and the upgrade.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { commandNames, commands, emit, enter, openPage, pageErrors, screenState, shellRequests, startHarness, type Harness } from './harness';

let harness: Harness;
let page: Page;
beforeAll(async () => (harness = await startHarness()));
afterAll(async () => harness?.close());

const RED = 'rgb(223, 2, 2)';
const GREEN = 'rgb(68, 255, 0)';
const WHITE = 'rgb(255, 255, 255)';

async function openXboxBody(): Promise<Page> {
  const p = await openPage(harness);
  await enter(p, () => p.click('[data-testid="tile-body"]'), 'guitar_xbox');
  return p;
}

async function look(p: Page) {
  return p.evaluate(() => {
    const q = (selector: string) => document.querySelector(selector) as HTMLElement | null;
    const status = q('[data-testid="status-text"]')!;
    const buttons = [...document.querySelectorAll('.control-bar [role="button"]')].map(
      (el) => (el as HTMLImageElement).alt || el.textContent,
    );
    const middle = [...document.querySelectorAll('.control-bar__middle img')].map((el) => (el as HTMLImageElement).alt);
    const message = q('[data-testid="banner-message"]')!;
    return {
      status: status.textContent,
      colour: getComputedStyle(status).color,
      buttons,
      middle,
      message: message.textContent,
      messageLines: message.classList.contains('banner-message--steps') ? message.children.length : 1,
      barOpacity: getComputedStyle(q('[data-testid="progress-bar"]')!).opacity,
      fillOpacity: getComputedStyle(q('[data-testid="progress-fill"]')!).opacity,
      label: q('[data-testid="progress-label"]')!.textContent,
    };
  });
}

describe('Xbox guitar body screen', () => {
  beforeAll(async () => (page = await openXboxBody()));

  it('subscribes, starts the monitor and logs every event before applying it', async () => {
    await expect.poll(() => commandNames(page)).toEqual(['guitar_xbox_prepare_update', 'guitar_xbox_monitor_start']);
    await emit(page, 'guitar_xbox:status', 'CONNECTED');
    await emit(page, 'guitar_xbox:update_progress', 42.37);
    const logged = (await commands(page)).filter((m) => m.cmd === 'rslog').map((m) => m.args);
    expect(logged).toEqual([
      { content: 'got guitar_xbox:status CONNECTED' },
      { content: 'got guitar_xbox:update_progress 42.37' },
    ]);
    expect(await screenState(page)).toMatchObject({
      screen: 'guitar_body_xb',
      platform: 'guitar_xbox',
      deviceState: 'CONNECTED',
      progressState: 42.37,
    });
  });

  it('ignores events of other platforms', async () => {
    await emit(page, 'guitar_xbox_dongle:status', 'UPDATED');
    await emit(page, 'guitar_xbox_black:status', 'UPDATED');
    expect((await screenState(page)).deviceState).toBe('CONNECTED');
  });

  // [status, progress, what the screen shows]
  const table: [string, number, Partial<Awaited<ReturnType<typeof look>>>][] = [
    ['NOT CONNECTED', 0, { status: 'NOT CONNECTED', colour: RED, buttons: [], middle: [], messageLines: 5, barOpacity: '1', fillOpacity: '0', label: '0%' }],
    ['CONNECTED', 0, { status: 'CONNECTED', colour: GREEN, buttons: ['Update'], middle: [], barOpacity: '1', label: '0%' }],
    ['UPDATING', 42.37, { status: 'UPDATING', colour: GREEN, buttons: [], middle: ['DO NOT DISCONNECT'], message: ' ', fillOpacity: '1', label: '42.37%' }],
    ['UPDATING', 0.5, { fillOpacity: '0', label: '0.5%' }],
    ['UPDATED', 100, { status: 'COMPLETE', colour: GREEN, buttons: ['Continue to Fret Neck Update'], middle: [], label: '100%' }],
    ['FAILED_DEVICE_DISCONNECTED', 60, { status: 'ERROR', colour: RED, buttons: [], middle: ['UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN'], messageLines: 5, barOpacity: '0', fillOpacity: '0', label: '0%' }],
    ['FAILED_DEVICE_CONNECTED', 60, { status: 'ERROR', colour: RED, buttons: ['Update'], middle: ['UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN'], barOpacity: '0', label: '0%' }],
    ['SOMETHING NEW', 10, { status: 'Unknow', colour: WHITE, buttons: [], middle: [], message: ' ', label: '10%' }],
  ];

  it.each(table)('%s at %d %% looks right', async (status, progress, expected) => {
    await page.evaluate(([s, p]) => {
      window.__TERVANE_TEST__!.setDeviceState('CONNECTED'); // leave any sticky status
      window.__TERVANE_TEST__!.setDeviceState(s as string);
      window.__TERVANE_TEST__!.setProgressState(p as number);
    }, [status, progress]);
    await emit(page, 'none', null);
    expect(await look(page)).toMatchObject(expected);
  });

  it('draws the fill as a share of the track, visible from 1 %', async () => {
    await emit(page, 'guitar_xbox:status', 'UPDATING');
    for (const [progress, opacity] of [[1, '1'], [42.37, '1']] as const) {
      await emit(page, 'guitar_xbox:update_progress', progress);
      const measure = () => {
        const track = document.querySelector('.progress-bar__track') as HTMLElement;
        const fill = document.querySelector('[data-testid="progress-fill"]') as HTMLElement;
        return { share: (fill.getBoundingClientRect().width / track.clientWidth) * 100, opacity: getComputedStyle(fill).opacity };
      };
      // The width follows through a short transition, which a loaded machine
      // can stretch: wait until the new width is set and the transition has
      // ended (bounded), then measure.
      await page
        .waitForFunction(
          (p) => {
            const fill = document.querySelector('[data-testid="progress-fill"]') as HTMLElement;
            return fill.style.width === `${p}%` && fill.getAnimations().length === 0;
          },
          progress,
          { timeout: 5000 },
        )
        .catch(() => undefined);
      const share = await page.evaluate(measure);
      expect(share.opacity).toBe(opacity);
      expect(share.share).toBeCloseTo(progress, 0);
    }
  });

  it('keeps "COMPLETE" and a failure through the following "NOT CONNECTED"', async () => {
    await emit(page, 'guitar_xbox:status', 'UPDATED');
    await emit(page, 'guitar_xbox:status', 'NOT CONNECTED');
    expect((await look(page)).status).toBe('COMPLETE');
    await emit(page, 'guitar_xbox:status', 'CONNECTED');
    expect(await look(page)).toMatchObject({ status: 'CONNECTED', buttons: ['Update'] });
    await emit(page, 'guitar_xbox:status', 'FAILED_DEVICE_DISCONNECTED');
    await emit(page, 'guitar_xbox:status', 'NOT CONNECTED');
    expect((await look(page)).status).toBe('ERROR');
  });

  it('invokes the upgrade on every press, and changes nothing by itself', async () => {
    await emit(page, 'guitar_xbox:status', 'CONNECTED');
    await page.evaluate(() => window.__TERVANE_RECORDING__.clear());
    await page.click('img[alt="Update"]');
    await page.click('img[alt="Update"]');
    await expect.poll(() => commandNames(page)).toEqual(['guitar_xbox_firmware_upgrade', 'guitar_xbox_firmware_upgrade']);
    expect((await look(page)).buttons).toEqual(['Update']);
  });

  it('applies a status only once its "rslog" call has been answered, and skips it if that fails', async () => {
    await page.evaluate(() => window.__TERVANE_RECORDING__.hold('rslog'));
    await emit(page, 'guitar_xbox:status', 'UPDATING');
    expect((await screenState(page)).deviceState).toBe('CONNECTED');
    await page.evaluate(() => window.__TERVANE_RECORDING__.release());
    await emit(page, 'none', null);
    expect((await screenState(page)).deviceState).toBe('UPDATING');

    await page.evaluate(() => window.__TERVANE_RECORDING__.fail('rslog', 'bad argument'));
    await emit(page, 'guitar_xbox:status', 'UPDATED');
    expect((await screenState(page)).deviceState).toBe('UPDATING');
    expect(pageErrors(page)).toEqual([]);
  });
});

describe('progress fill', () => {
  // Progress arrives a block at a time, every few tens of milliseconds; the
  // fill must keep up with the label it sits beside, not trail it.
  it.each([60, 99])('ending at %i percent, equals its label within 1 percent 200 ms after the last event', async (last) => {
    const p = await openXboxBody();
    await emit(p, 'guitar_xbox:status', 'UPDATING');
    const seen = await p.evaluate(async (end) => {
      const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
      for (let i = 1; i <= 20; i++) {
        window.__TERVANE_RECORDING__.emit('guitar_xbox:update_progress', Math.round(((end * i) / 20) * 100) / 100);
        await sleep(40);
      }
      await sleep(200 - 40);
      const track = document.querySelector('.progress-bar__track') as HTMLElement;
      const fill = document.querySelector('[data-testid="progress-fill"]') as HTMLElement;
      return {
        fill: (fill.getBoundingClientRect().width / track.clientWidth) * 100,
        label: parseFloat(document.querySelector('[data-testid="progress-label"]')!.textContent!),
      };
    }, last);
    expect(seen.label).toBe(last);
    expect(Math.abs(seen.fill - seen.label)).toBeLessThanOrEqual(1);
    await p.close();
  });
});

describe('closing the window', () => {
  const question = 'An update is running. Closing now leaves the controller in update mode; you can update it again after a replug.';
  const dialog = (p: Page) =>
    p.evaluate(() => {
      const box = document.querySelector('[data-testid="close-confirm"]');
      if (!box) return null;
      return {
        text: box.querySelector('[data-testid="close-confirm-text"]')!.textContent,
        buttons: [...box.querySelectorAll('[role="button"]')].map((b) => [b.textContent, b.className]),
        font: getComputedStyle(box).fontFamily,
      };
    });

  it('asks first while an update runs; "Keep updating" stays, "Close anyway" closes', async () => {
    const p = await openXboxBody();
    await emit(p, 'guitar_xbox:status', 'UPDATING');
    await p.click('.title-bar__close');
    expect(await shellRequests(p, 'shell:close')).toHaveLength(0);
    expect(await dialog(p)).toMatchObject({
      text: question,
      buttons: [['Keep updating', 'button-dark button-gd'], ['Close anyway', 'button-dark']],
      font: expect.stringContaining('AnekBangla'),
    });

    await p.click('text=Keep updating');
    expect(await dialog(p)).toBeNull();
    expect(await shellRequests(p, 'shell:close')).toHaveLength(0);

    await p.click('.title-bar__close');
    await p.click('text=Close anyway');
    // The user has answered: the shell does not ask again.
    expect((await shellRequests(p, 'shell:close')).map((m) => m.args)).toEqual([{ confirmed: true }]);
    await p.close();
  });

  // The system's close (Alt+F4, the taskbar) reaches the page as the shell's
  // question; the shell closes unless the answer is "asked".
  it.each([
    ['UPDATING', 'asked', true],
    ['CONNECTED', 'close', false],
    ['UPDATED', 'close', false],
  ] as const)('a close from the system in %s: the page answers %s', async (status, answer, asks) => {
    const p = await openXboxBody();
    await emit(p, 'guitar_xbox:status', status);
    expect(await p.evaluate(() => window.__TERVANE__!.closeRequested!())).toBe(answer);
    expect((await dialog(p)) !== null).toBe(asks);
    // The shell closes the window itself; the page posts no close of its own.
    expect(await shellRequests(p, 'shell:close')).toHaveLength(0);
    if (asks) {
      await p.click('text=Close anyway');
      expect(await shellRequests(p, 'shell:close')).toHaveLength(1);
    }
    await p.close();
  });

  it.each(['UPDATED', 'FAILED_DEVICE_DISCONNECTED'])('the question goes when the update ends (%s)', async (status) => {
    const p = await openXboxBody();
    await emit(p, 'guitar_xbox:status', 'UPDATING');
    await p.click('.title-bar__close');
    expect(await dialog(p)).not.toBeNull();
    await emit(p, 'guitar_xbox:status', status);
    await p.waitForFunction(() => !document.querySelector('[data-testid="close-confirm"]'));
    expect(await shellRequests(p, 'shell:close')).toHaveLength(0);
    await p.close();
  });

  it.each(['CONNECTED', 'UPDATED', 'FAILED_DEVICE_DISCONNECTED', 'NOT CONNECTED'])('closes at once in %s', async (status) => {
    const p = await openXboxBody();
    await emit(p, 'guitar_xbox:status', status);
    await p.click('.title-bar__close');
    expect(await shellRequests(p, 'shell:close')).toHaveLength(1);
    expect(await dialog(p)).toBeNull();
    await p.close();
  });
});

describe('receiver and other platforms', () => {
  // [screen, status, title, right-hand buttons]
  const cases: [string, string, string, string[]][] = [
    ['guitar_dongle_xb', 'UPDATED', 'Tervane Guitar Controller Wireless Receiver Xbox Firmware Updater', ['Return to Homepage', 'Close']],
    ['guitar_dongle_ps', 'UPDATED', 'Tervane Guitar Controller PlayStation Firmware Updater', ['Return to Homepage', 'Close']],
    ['guitar_dongle', 'CONNECTED', 'Tervane Guitar Controller Wireless Receiver Multi-platform Firmware Updater', ['Update']],
    ['guitar_body_ps', 'UPDATED', 'Tervane Guitar Controller PlayStation Firmware Updater', ['Continue to Dongle update', 'Return to Homepage', 'Close']],
    ['guitar_body', 'UPDATED', 'Tervane Guitar Controller Multi-platform Firmware Updater', ['Continue to Fret Neck Update']],
  ];

  it.each(cases)('%s in %s: title and buttons', async (screen, status, title, buttons) => {
    const p = await openPage(harness);
    await p.evaluate(([s, st]) => {
      window.__TERVANE_TEST__!.setTab(s as 'home');
      window.__TERVANE_TEST__!.setDeviceState(st);
    }, [screen, status]);
    await p.waitForSelector(`[data-screen="${screen}"]`);
    expect(await p.textContent('.title-bar__title')).toBe(title);
    expect((await look(p)).buttons).toEqual(buttons);
    await p.close();
  });

  it('shows the receiver texts by status', async () => {
    const p = await openPage(harness);
    await enter(p, () => p.click('[data-testid="tile-dongle"]'), 'guitar_xbox_dongle');
    const texts: [string, string][] = [
      ['NOT CONNECTED', 'Hold Sync Button and plug the wireless receiver into your PC.'],
      ['CONNECTED', 'Your wireless receiver is connected. Release the Sync Button and press Update to start updating your firmware.'],
      ['FAILED_DEVICE_DISCONNECTED', 'Unplug your wireless receiver from your PC, then press Try Again and follow the instructions.'],
      ['CONNECTED', 'Your wireless receiver is connected. Release the Sync Button and press Update to start updating your firmware.'],
      ['UPDATING', ' '],
      ['UPDATED', 'Your wireless receiver has finished updating. You can now safely disconnect it or close the launcher.'],
    ];
    for (const [status, text] of texts) {
      await emit(p, 'guitar_xbox_dongle:status', status);
      expect(await p.textContent('[data-testid="banner-message"]')).toBe(text);
    }
    await p.close();
  });
});
