import { afterAll, beforeAll, expect, it } from 'vitest';
import { emit, openPage, screenshot, startHarness, type Harness } from './harness';

let harness: Harness;
beforeAll(async () => (harness = await startHarness()));
afterAll(async () => harness?.close());

it('smoke', async () => {
  const page = await openPage(harness);
  await screenshot(page, 'home');
  await page.click('[data-testid="tile-body"]');
  await page.waitForSelector('[data-screen="guitar_body_xb"]');
  await screenshot(page, 'xb-not');
  await emit(page, 'guitar_xbox:status', 'CONNECTED');
  await screenshot(page, 'xb-conn');
  expect(harness.badRequests).toEqual([]);
});
