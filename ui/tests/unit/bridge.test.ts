import { beforeAll, describe, expect, it } from 'vitest';
import type { Recording } from '../../src/bridge/recording-shell';

// The bridge reads `window.__TERVANE__`; in Node the global object stands in for the window.
const g = globalThis as unknown as { window: typeof globalThis };
g.window = globalThis;

let bridge: typeof import('../../src/bridge/bridge');
let recording: Recording;

beforeAll(async () => {
  const { installRecordingShell } = await import('../../src/bridge/recording-shell.js');
  recording = installRecordingShell(globalThis);
  bridge = await import('../../src/bridge/bridge');
  bridge.connectBridge();
});

describe('bridge', () => {
  it('posts {id, cmd, args} and matches each answer to its call', async () => {
    recording.clear();
    recording.fail('guitar_bad', 'command guitar_bad not found');
    const good = bridge.invoke('rslog', { content: 'x' });
    const bad = bridge.invoke('guitar_bad');
    await expect(good).resolves.toBeNull();
    await expect(bad).rejects.toBe('command guitar_bad not found');
    expect(recording.messages).toEqual([
      { id: expect.any(Number), cmd: 'rslog', args: { content: 'x' } },
      { id: expect.any(Number), cmd: 'guitar_bad', args: {} },
    ]);
    expect(recording.messages[0].id).not.toBe(recording.messages[1].id);
  });

  it('delivers events by name until unlisten is called', async () => {
    const seen: unknown[] = [];
    const unlisten = await bridge.listen('guitar_xbox:status', (event) => seen.push(event));
    recording.emit('guitar_xbox:status', 'CONNECTED');
    recording.emit('guitar_ps:status', 'UPDATED');
    unlisten();
    recording.emit('guitar_xbox:status', 'UPDATING');
    expect(seen).toEqual([{ event: 'guitar_xbox:status', payload: 'CONNECTED' }]);
  });

  it('sends shell requests without waiting for an answer', () => {
    recording.clear();
    bridge.closeWindow();
    bridge.closeWindow(true);
    bridge.announceReady();
    bridge.startDrag();
    bridge.openExternal('https://www.tervane.com/x');
    expect(recording.messages.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
      { cmd: 'shell:close', args: {} },
      { cmd: 'shell:close', args: { confirmed: true } },
      { cmd: 'shell:ready', args: {} },
      { cmd: 'shell:drag', args: {} },
      { cmd: 'shell:open_external', args: { url: 'https://www.tervane.com/x' } },
    ]);
  });
});
