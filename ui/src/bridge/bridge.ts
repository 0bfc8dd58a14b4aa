// The page's side of the bridge to the native shell. The shell injects
// `window.__TERVANE__` with a `post(text)` function before any page script runs
// and answers through `window.__TERVANE__.receive(message)`, which this module
// installs. docs/bridge.md describes the messages.

export interface InvokeMessage {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export type AnswerMessage =
  | { id: number; ok: true; value?: unknown }
  | { id: number; ok: false; error: string };

export interface EventMessage {
  event: string;
  payload: unknown;
}

export type NativeMessage = AnswerMessage | EventMessage;

export interface NativeShell {
  /** Provided by the shell: hands one JSON text to the native side. */
  post(message: string): void;
  /** Set by the shell when it wants the page's state pushed on every change. */
  reportState?: boolean;
  /** Set only by test stand-ins: exposes controls that put the page in any state. */
  testHooks?: boolean;
  /** Installed by the page: the shell calls it with an answer or an event. */
  receive?: (message: NativeMessage | string) => void;
  /**
   * Installed by the page: the shell calls it when the system asks the window
   * to close (Alt+F4, the taskbar). "asked" keeps the window open while the
   * page asks the user; anything else lets the shell close it.
   */
  closeRequested?: () => 'asked' | 'close';
}

declare global {
  interface Window {
    __TERVANE__?: NativeShell;
  }
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type Unlisten = () => void;

// Requests to the shell itself carry a "shell:" prefix; backend command names
// never contain a colon.
export const ShellCommand = {
  close: 'shell:close',
  ready: 'shell:ready',
  drag: 'shell:drag',
  openExternal: 'shell:open_external',
  state: 'shell:state',
} as const;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

let nextId = 1;
const pending = new Map<number, Pending>();
const handlers = new Map<string, Set<EventHandler>>();

function nativeShell(): NativeShell | undefined {
  return typeof window === 'undefined' ? undefined : window.__TERVANE__;
}

function post(cmd: string, args: Record<string, unknown>): number {
  const shell = nativeShell();
  if (!shell) throw new Error('the native shell is not available');
  const id = nextId++;
  const message: InvokeMessage = { id, cmd, args };
  shell.post(JSON.stringify(message));
  return id;
}

function receive(raw: NativeMessage | string): void {
  const message: NativeMessage = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if ('event' in message) {
    const set = handlers.get(message.event);
    if (!set) return;
    for (const handler of [...set]) handler({ event: message.event, payload: message.payload });
    return;
  }
  const waiting = pending.get(message.id);
  if (!waiting) return;
  pending.delete(message.id);
  if (message.ok) waiting.resolve(message.value ?? null);
  else waiting.reject(message.error);
}

/** Hooks this module to the injected object; called once at page start. */
export function connectBridge(): void {
  const shell = nativeShell();
  if (shell) shell.receive = receive;
}

/** Runs a backend command; resolves with its answer, rejects with its failure text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    try {
      const id = post(cmd, args);
      pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    } catch (error) {
      reject(String(error));
    }
  });
}

/**
 * Subscribes to a named backend event. The shell delivers every event to the
 * page; filtering by name happens here, so the native side keeps no list.
 */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  const entry = handler as EventHandler;
  set.add(entry);
  return Promise.resolve(() => {
    const current = handlers.get(event);
    current?.delete(entry);
    if (current && current.size === 0) handlers.delete(event);
  });
}

function postShell(cmd: string, args: Record<string, unknown> = {}): void {
  try {
    post(cmd, args);
  } catch {
    // Without a shell (the page opened in a plain browser) there is no window to act on.
  }
}

/**
 * Answers the shell's close requests: `ask` shows the page's question and
 * returns true when closing must wait for the user.
 */
export function answerCloseRequests(ask: () => boolean): void {
  const shell = nativeShell();
  if (shell) shell.closeRequested = () => (ask() ? 'asked' : 'close');
}

/**
 * `confirmed`: the user was asked about the running update and chose to
 * close; otherwise the shell asks itself while an update runs.
 */
export function closeWindow(confirmed = false): void {
  postShell(ShellCommand.close, confirmed ? { confirmed: true } : {});
}

/**
 * Tells the shell the page is listening: the backend then sends the statuses
 * it last sent, so a page that came back (a reload, a new web view) shows an
 * update that runs. Posted before any command: the shell counts a new page
 * from it, and drops answers to the commands of the page before.
 */
export function announceReady(): void {
  postShell(ShellCommand.ready);
}

export function startDrag(): void {
  postShell(ShellCommand.drag);
}

export function openExternal(url: string): void {
  postShell(ShellCommand.openExternal, { url });
}

export function reportState(state: Record<string, unknown>): void {
  if (nativeShell()?.reportState) postShell(ShellCommand.state, state);
}

/**
 * Elements carrying `data-drag-region` move the window when pressed with the
 * primary button; `data-no-drag` marks controls inside them (the close icon).
 */
export function installDragRegions(doc: Document = document): void {
  doc.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-drag-region]') || event.target.closest('[data-no-drag]')) return;
    event.preventDefault();
    startDrag();
  });
}
