// The page for keyboard and screen-reader users: axe-core on every screen and
// status, the keyboard walk through an update, the close question as a modal
// dialog, and what the live regions and the progress bar tell.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  axeViolations,
  commandNames,
  emit,
  enter,
  openPage,
  screenState,
  shellRequests,
  showState,
  startHarness,
  type AxeFinding,
  type Harness,
} from './harness';

let harness: Harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(async () => harness?.close());

// Colours of the drawn design that axe finds too faint, kept on purpose.
const designContrast: Record<string, string> = {
  '.title-bar__version':
    'the firmware version line is drawn dark grey (#424242) on the near-black page as quiet secondary text',
};

/** What axe finds beyond the design's own colours. */
function unexpected(findings: AxeFinding[]): AxeFinding[] {
  return findings.filter((f) => !(f.rule === 'color-contrast' && f.target in designContrast));
}

const screens = ['guitar_body_xb', 'guitar_dongle_xb', 'guitar_body_ps', 'guitar_dongle_ps', 'guitar_body', 'guitar_dongle'];
const statuses: [string, number][] = [
  ['NOT CONNECTED', 0],
  ['CONNECTED', 0],
  ['UPDATING', 42.37],
  ['UPDATED', 100],
  ['FAILED_DEVICE_DISCONNECTED', 60],
  ['FAILED_DEVICE_CONNECTED', 60],
  ['SOMETHING NEW', 10],
];

describe('axe-core', () => {
  let page: Page;
  const seen: AxeFinding[] = [];
  beforeAll(async () => (page = await openPage(harness)));
  afterAll(async () => {
    await page?.close();
  });

  async function check(where: string) {
    const findings = await axeViolations(page);
    seen.push(...findings);
    expect(unexpected(findings), where).toEqual([]);
  }

  it('home', async () => check('home'));

  it.each(screens)('%s in every status', async (screen) => {
    for (const [status, progress] of statuses) {
      await showState(page, screen, status, progress);
      await emit(page, 'none', null);
      await check(`${screen} ${status}`);
    }
  });

  it('fret-neck screen', async () => {
    await showState(page, 'guitar_neck_update_tip', 'UPDATED', 100);
    await emit(page, 'none', null);
    await check('fret-neck screen');
  });

  it('the close question over an update', async () => {
    await showState(page, 'guitar_body_xb', 'UPDATING', 42.37);
    await page.click('.title-bar__close');
    await page.waitForSelector('[role="alertdialog"]');
    await check('close question');
  });

  // An exception that no longer matches anything would hide nothing and say
  // something untrue about the page.
  it('every design exception is still met', () => {
    const met = new Set(seen.filter((f) => f.rule === 'color-contrast').map((f) => f.target));
    expect([...met].sort()).toEqual(Object.keys(designContrast).sort());
  });
});

/** The focused element as a user would name it. */
const focused = (p: Page) =>
  p.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'body';
    const imageText = [...el.querySelectorAll('img')].map((img) => img.alt).join(' ');
    return el.getAttribute('aria-label') || (el as HTMLImageElement).alt || el.textContent?.trim() || imageText || el.tagName;
  });

async function tabTo(p: Page, name: string, most = 6): Promise<string[]> {
  const walked: string[] = [];
  for (let i = 0; i < most; i++) {
    await p.keyboard.press('Tab');
    walked.push(await focused(p));
    if (walked.at(-1) === name) return walked;
  }
  throw new Error(`Tab never reached "${name}": ${walked.join(', ')}`);
}

describe('keyboard', () => {
  it('walks from home to a started update: Tab to a tile, Enter, Tab to Update, Enter', async () => {
    const p = await openPage(harness);
    expect(await tabTo(p, 'Guitar Controller')).toEqual(['Close', 'Guitar Controller']);
    await enter(p, () => p.keyboard.press('Enter'), 'guitar_xbox');
    expect((await screenState(p)).screen).toBe('guitar_body_xb');
    // The new screen's title holds focus, so Tab goes on from the top.
    expect(await focused(p)).toBe('Tervane Guitar Controller Xbox Firmware Updater');
    await emit(p, 'guitar_xbox:status', 'CONNECTED');
    expect(await tabTo(p, 'Update')).toEqual(['Close', 'Update']);
    await p.keyboard.press('Enter');
    await expect.poll(async () => (await commandNames(p)).filter((c) => c.endsWith('_firmware_upgrade'))).toEqual([
      'guitar_xbox_firmware_upgrade',
    ]);
    // A held key presses once.
    await p.keyboard.down('Enter');
    await p.keyboard.down('Enter');
    await p.keyboard.up('Enter');
    await expect.poll(async () => (await commandNames(p)).filter((c) => c.endsWith('_firmware_upgrade'))).toHaveLength(2);
    await p.close();
  });

  it('follows the screen on home, after an update and on the fret-neck screen, and Space presses too', async () => {
    const p = await openPage(harness);
    const order = async (presses: number) => {
      const walked: string[] = [];
      for (let i = 0; i < presses; i++) {
        await p.keyboard.press('Tab');
        walked.push(await focused(p));
      }
      return walked;
    };
    expect(await order(4)).toEqual(['Close', 'Guitar Controller', 'Wireless Receiver', 'Close']);
    // A new screen hands focus to its title; Tab goes on from there.
    const titleFocused = () => p.waitForFunction(() => document.activeElement?.tagName === 'H1');
    await showState(p, 'guitar_body_ps', 'UPDATED', 100);
    await titleFocused();
    expect(await order(4)).toEqual(['Close', 'Continue to Dongle update', 'Return to Homepage', 'Close']);
    await showState(p, 'guitar_neck_update_tip', 'UPDATED', 100);
    await titleFocused();
    expect(await order(5)).toEqual(['Close', 'Watch guide', 'Continue to Dongle update', 'Return to Homepage', 'Close']);
    await p.keyboard.press('Space');
    expect(await shellRequests(p, 'shell:close')).toHaveLength(1);
    await p.close();
  });

  it('shows a focus ring for the keyboard only', async () => {
    const p = await openPage(harness);
    const ring = () => p.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle);
    await p.click('.title-bar__title');
    await p.click('[data-testid="home-close"]');
    expect(await focused(p)).toBe('Close');
    expect(await ring()).toBe('none');
    await p.keyboard.press('Shift+Tab');
    expect(await focused(p)).toBe('Wireless Receiver');
    expect(await ring()).toBe('solid');
    // The question opened with the mouse takes focus without a ring.
    await showState(p, 'guitar_body_xb', 'UPDATING', 42.37);
    await p.click('.title-bar__close');
    expect(await focused(p)).toBe('Keep updating');
    expect(await ring()).toBe('none');
    await p.close();
  });
});

describe('the close question as a modal dialog', () => {
  const dialogOpen = (p: Page) => p.evaluate(() => document.querySelector('[role="alertdialog"]') !== null);

  async function askWithKeyboard(p: Page) {
    await showState(p, 'guitar_body_xb', 'UPDATING', 42.37);
    await tabTo(p, 'Close');
    await p.keyboard.press('Enter');
    expect(await dialogOpen(p)).toBe(true);
  }

  it('takes focus, holds it on its buttons, and Escape keeps updating and gives focus back', async () => {
    const p = await openPage(harness);
    await askWithKeyboard(p);
    expect(await focused(p)).toBe('Keep updating');
    const walked = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await p.keyboard.press(key);
      walked.push(await focused(p));
    }
    expect(walked).toEqual(['Close anyway', 'Keep updating', 'Close anyway', 'Keep updating', 'Close anyway']);
    await p.keyboard.press('Escape');
    expect(await dialogOpen(p)).toBe(false);
    expect(await focused(p)).toBe('Close');
    expect((await screenState(p)).deviceState).toBe('UPDATING');
    expect(await shellRequests(p, 'shell:close')).toHaveLength(0);
    await p.close();
  });

  it.each([
    ['Enter', 'Keep updating', 0],
    ['Space', 'Keep updating', 0],
    ['Enter', 'Close anyway', 1],
  ] as const)('%s on "%s"', async (key, button, closes) => {
    const p = await openPage(harness);
    await askWithKeyboard(p);
    if (button === 'Close anyway') await p.keyboard.press('Tab');
    expect(await focused(p)).toBe(button);
    await p.keyboard.press(key);
    expect(await shellRequests(p, 'shell:close')).toHaveLength(closes);
    if (!closes) expect(await dialogOpen(p)).toBe(false);
    await p.close();
  });

  it('is named and described for a screen reader', async () => {
    const p = await openPage(harness);
    await askWithKeyboard(p);
    const dialog = await p.evaluate(() => {
      const box = document.querySelector('[role="alertdialog"]')!;
      return {
        modal: box.getAttribute('aria-modal'),
        name: box.getAttribute('aria-label'),
        description: document.getElementById(box.getAttribute('aria-describedby')!)?.textContent,
      };
    });
    expect(dialog).toEqual({
      modal: 'true',
      name: 'Close the updater?',
      description: expect.stringContaining('An update is running.'),
    });
    await p.close();
  });
});

describe('what a screen reader is told', () => {
  /** The text of the page's polite live regions, images by their alt text. */
  const announced = (p: Page) =>
    p.evaluate(() =>
      [...document.querySelectorAll('[role="status"], [aria-live="polite"]')]
        .map((region) => {
          const parts: string[] = [];
          const walk = (node: Node) => {
            if (node.nodeType === Node.TEXT_NODE) parts.push(node.textContent!.trim());
            else if (node instanceof HTMLImageElement) parts.push(node.alt);
            else node.childNodes.forEach(walk);
          };
          walk(region);
          return parts.filter(Boolean).join(' ');
        })
        .filter(Boolean)
        .join(' / '),
    );

  it('hears each status as it comes, and the failure drawn beside it', async () => {
    const p = await openPage(harness);
    await enter(p, () => p.click('[data-testid="tile-body"]'), 'guitar_xbox');
    const heard: string[] = [await announced(p)];
    for (const status of ['CONNECTED', 'UPDATING', 'UPDATED', 'CONNECTED', 'UPDATING', 'FAILED_DEVICE_DISCONNECTED']) {
      await emit(p, 'guitar_xbox:status', status);
      heard.push(await announced(p));
    }
    expect(heard).toEqual([
      'DEVICE STATUS: NOT CONNECTED',
      'DEVICE STATUS: CONNECTED',
      'DEVICE STATUS: UPDATING / DO NOT DISCONNECT',
      'DEVICE STATUS: COMPLETE',
      'DEVICE STATUS: CONNECTED',
      'DEVICE STATUS: UPDATING / DO NOT DISCONNECT',
      'DEVICE STATUS: ERROR / UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN',
    ]);
    const live = await p.evaluate(() => ({
      status: document.querySelector('.control-bar__status')!.getAttribute('role'),
      middle: document.querySelector('.control-bar__middle')!.getAttribute('aria-live'),
    }));
    expect(live).toEqual({ status: 'status', middle: 'polite' });
    await p.close();
  });

  it('reads the progress bar as a progress bar', async () => {
    const p = await openPage(harness);
    const bar = () =>
      p.evaluate(() => {
        const el = document.querySelector('[data-testid="progress-bar"]')!;
        return ['role', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow', 'aria-label', 'aria-hidden'].map((a) => el.getAttribute(a));
      });
    await showState(p, 'guitar_body_xb', 'UPDATING', 42.37);
    await emit(p, 'none', null);
    expect(await bar()).toEqual(['progressbar', '0', '100', '42.37', 'Update progress', null]);
    // The failure hides the bar from sight, and so from a screen reader.
    await showState(p, 'guitar_body_xb', 'FAILED_DEVICE_DISCONNECTED', 60);
    await emit(p, 'none', null);
    expect(await bar()).toEqual(['progressbar', '0', '100', '0', 'Update progress', 'true']);
    await p.close();
  });

  it('names every control and every image that carries meaning', async () => {
    const p = await openPage(harness);
    // Playwright's snapshot of the accessibility tree names each node as a
    // screen reader would; images marked as decoration (alt="") are left out.
    const unnamed = async (where: string) =>
      (await p.locator('body').ariaSnapshot())
        .split('\n')
        .filter((line) => /^\s*- (button|img|progressbar|alertdialog)\b(?! ")/.test(line))
        .map((line) => `${where}: ${line.trim()}`);
    const found = await unnamed('home');
    for (const screen of [...screens, 'guitar_neck_update_tip'])
      for (const [status, progress] of statuses) {
        await showState(p, screen, status, progress);
        await emit(p, 'none', null);
        found.push(...(await unnamed(`${screen} ${status}`)));
      }
    expect(found).toEqual([]);
    await p.close();
  });
});
