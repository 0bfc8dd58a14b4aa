// Runs the built page in headless Chromium with the recording stand-in for the
// native shell, served from dist/ by a loopback static server.
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import type { InvokeMessage } from '../../src/bridge/bridge';

const uiRoot = resolve(__dirname, '../..');
const dist = join(uiRoot, 'dist');
export const screenshotDir = join(uiRoot, 'test-output', 'screenshots');

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain',
};

function serve(): Promise<Server> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const recordingSource = readFileSync(join(uiRoot, 'src/bridge/recording-shell.js'), 'utf8').replace(
  /^export function/m,
  'function',
);

export interface Harness {
  url: string;
  context: BrowserContext;
  /** Requests that went anywhere but the page's own server, or failed there. */
  badRequests: string[];
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('dist/index.html missing: run `npm run build` first');
  const server = await serve();
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const profile = mkdtempSync(join(tmpdir(), 'tervane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    viewport: { width: 800, height: 405 },
    deviceScaleFactor: 1,
  });
  await context.addInitScript({ content: `${recordingSource}\ninstallRecordingShell(window);` });
  const badRequests: string[] = [];
  context.on('request', (request) => {
    if (!request.url().startsWith(url)) badRequests.push(`outside: ${request.url()}`);
  });
  context.on('response', (response) => {
    if (response.status() >= 400) badRequests.push(`${response.status()}: ${response.url()}`);
  });
  context.on('requestfailed', (request) => badRequests.push(`failed: ${request.url()}`));
  return {
    url,
    context,
    badRequests,
    async close() {
      await context.close();
      await new Promise((done) => server.close(done));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const errorsByPage = new WeakMap<Page, string[]>();

/** A fresh page load: stores at their initial values, home shown. */
export async function openPage(harness: Harness): Promise<Page> {
  const page = await harness.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  errorsByPage.set(page, errors);
  await page.goto(harness.url);
  await page.waitForSelector('[data-screen="home"]');
  await page.evaluate(() => document.fonts.ready);
  return page;
}

export function pageErrors(page: Page): string[] {
  return errorsByPage.get(page) ?? [];
}

export async function commands(page: Page): Promise<InvokeMessage[]> {
  return page.evaluate(() => window.__TERVANE_RECORDING__.commands());
}

export async function commandNames(page: Page): Promise<string[]> {
  return (await commands(page)).map((m) => m.cmd);
}

export async function shellRequests(page: Page, cmd: string): Promise<InvokeMessage[]> {
  return page.evaluate((name) => window.__TERVANE_RECORDING__.shellRequests(name), cmd);
}

/** Emits a backend event and waits until its "rslog" round trip has been applied. */
export async function emit(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(async ([name, value]) => {
    window.__TERVANE_RECORDING__.emit(name as string, value);
    // One task for the "rslog" answer, one for the redraw that follows it.
    for (let i = 0; i < 3; i++) await new Promise((done) => setTimeout(done, 0));
  }, [event, payload]);
}

export async function screenState(page: Page) {
  return page.evaluate(() => window.__TERVANE_STATE__!());
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  // Let the progress fill finish its short transition.
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

declare global {
  interface Window {
    __TERVANE_RECORDING__: import('../../src/bridge/recording-shell').Recording;
  }
}

/** Puts the page on a screen in a status, as the test controls allow. */
export async function showState(page: Page, tab: string, status: string, progress: number): Promise<void> {
  await page.evaluate(
    ([t, s, p]) => {
      const controls = window.__TERVANE_TEST__!;
      controls.setTab(t as 'home');
      controls.setDeviceState('CONNECTED'); // leave any sticky status
      controls.setDeviceState(s as string);
      controls.setProgressState(p as number);
    },
    [tab, status, progress],
  );
}

const axeSource = readFileSync(join(uiRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');

export interface AxeFinding {
  rule: string;
  /** The node's selector as axe gives it. */
  target: string;
  summary: string;
}

/** Every axe-core violation on the page as it is now, one entry per node. */
export async function axeViolations(page: Page): Promise<AxeFinding[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: typeof import('axe-core') }).axe;
    const results = await axe.run(document, { resultTypes: ['violations'] });
    return results.violations.flatMap((violation) =>
      violation.nodes.map((node) => ({
        rule: violation.id,
        target: node.target.join(' '),
        summary: node.failureSummary ?? violation.help,
      })),
    );
  });
}

/**
 * Runs a click that opens a device screen and waits until that screen has
 * subscribed (its monitor start is invoked right after its listeners).
 */
export async function enter(page: Page, click: () => Promise<void>, platform: string): Promise<void> {
  const cmd = `${platform}_monitor_start`;
  const count = () => page.evaluate((c) => window.__TERVANE_RECORDING__.commands().filter((m) => m.cmd === c).length, cmd);
  const before = await count();
  await click();
  await page.waitForFunction(
    ([c, n]) => window.__TERVANE_RECORDING__.commands().filter((m) => m.cmd === c).length > (n as number),
    [cmd, before] as const,
  );
}
