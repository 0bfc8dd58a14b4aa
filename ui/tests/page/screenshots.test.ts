// Screenshots of every screen and status at the window's size, written to
// test-output/screenshots for a person to look at; each one also checks that
// nothing spills out of the 800 x 405 window or runs into the status bar.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openPage, screenshot, showState, startHarness, type Harness } from './harness';

let harness: Harness;
let page: Page;
beforeAll(async () => {
  harness = await startHarness();
  page = await openPage(harness);
});
afterAll(async () => harness?.close());

async function layoutProblems(p: Page): Promise<string[]> {
  return p.evaluate(() => {
    const problems: string[] = [];
    const inside = (name: string, el: Element | null) => {
      if (!el) return;
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
        problems.push(`${name} outside the window: ${JSON.stringify(r)}`);
    };
    const overlap = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    document.querySelectorAll('[role="button"], .control-bar, .progress-bar, .neck__instructions').forEach((el) =>
      inside(el.className || el.tagName, el),
    );
    const status = document.querySelector('.control-bar__status')?.getBoundingClientRect();
    const buttons = [...document.querySelectorAll('.control-bar [role="button"], .neck__buttons [role="button"]')];
    const texts = [...document.querySelectorAll('[data-testid="banner-message"] > *, .neck__instructions, .neck__heading')];
    for (const button of buttons) {
      const r = button.getBoundingClientRect();
      if (status && overlap(r, status)) problems.push(`${button.textContent} covers the status`);
      for (const text of texts) {
        // Each line of text has its own box; a button may sit beside the lines but not on them.
        const range = document.createRange();
        range.selectNodeContents(text);
        for (const line of [...range.getClientRects()]) {
          if (line.width > 0 && overlap(r, line)) problems.push(`${button.textContent || 'image button'} covers text`);
        }
      }
    }
    if (document.scrollingElement!.scrollHeight > innerHeight || document.scrollingElement!.scrollWidth > innerWidth)
      problems.push('page scrolls');
    return [...new Set(problems)];
  });
}

const show = (tab: string, status: string, progress: number) => showState(page, tab, status, progress);

const statuses: [string, string, number][] = [
  ['not-connected', 'NOT CONNECTED', 0],
  ['connected', 'CONNECTED', 0],
  ['updating', 'UPDATING', 42.37],
  ['updated', 'UPDATED', 100],
  ['failed', 'FAILED_DEVICE_DISCONNECTED', 100],
];
const screens = ['guitar_body_xb', 'guitar_dongle_xb', 'guitar_body_ps', 'guitar_dongle_ps', 'guitar_body', 'guitar_dongle'];

describe('screenshots', () => {
  it('home', async () => {
    await screenshot(page, 'home');
    expect(await layoutProblems(page)).toEqual([]);
  });

  it.each(screens)('%s in every status', async (screen) => {
    for (const [name, status, progress] of statuses) {
      await show(screen, status, progress);
      await screenshot(page, `${screen}-${name}`);
      expect(await layoutProblems(page), `${screen} ${status}`).toEqual([]);
    }
  });

  it('fret-neck screen', async () => {
    await show('guitar_neck_update_tip', 'UPDATED', 100);
    await screenshot(page, 'guitar_neck_update_tip');
    expect(await layoutProblems(page)).toEqual([]);
  });
});
