import { useEffect, useState } from 'preact/hooks';
import { closeWindow } from './bridge/bridge';
import { DeviceStatus, Screen, type ScreenValue } from './constants';

type Listener = () => void;

/** A tiny observable value holder; screens redraw through `useStore`. */
class Observable<T> {
  #listeners = new Set<Listener>();
  constructor(protected value: T) {}
  get(): T {
    return this.value;
  }
  subscribe(listener: Listener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }
  protected set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    for (const listener of [...this.#listeners]) listener();
  }
}

export interface DeviceSnapshot {
  deviceState: string;
  progressState: number;
}

// Statuses that a following "NOT CONNECTED" must not wipe: the library reports
// a disconnect at the end of every run, and the user still has to read the
// outcome (success, or what to do after a failure).
const stickyStatuses: ReadonlySet<string> = new Set([
  DeviceStatus.UPDATED,
  DeviceStatus.FAILED_DEVICE_CONNECTED,
  DeviceStatus.FAILED_DEVICE_DISCONNECTED,
]);

export class DeviceStore extends Observable<DeviceSnapshot> {
  constructor() {
    super({ deviceState: DeviceStatus.NOT_CONNECTED, progressState: 0 });
  }
  get deviceState(): string {
    return this.value.deviceState;
  }
  get progressState(): number {
    return this.value.progressState;
  }
  setDeviceState(status: string): void {
    if (status === DeviceStatus.NOT_CONNECTED && stickyStatuses.has(this.value.deviceState)) return;
    if (status !== this.value.deviceState) this.set({ ...this.value, deviceState: status });
  }
  setProgressState(progress: number): void {
    if (progress !== this.value.progressState) this.set({ ...this.value, progressState: progress });
  }
  reset(): void {
    this.set({ deviceState: DeviceStatus.NOT_CONNECTED, progressState: 0 });
  }
}

export class NavigationStore extends Observable<ScreenValue> {
  constructor() {
    super(Screen.home);
  }
  get tab(): ScreenValue {
    return this.value;
  }
  setTab(tab: ScreenValue): void {
    this.set(tab);
  }
}

/** Whether the page is asking the user to confirm closing during an update. */
export class CloseConfirmStore extends Observable<boolean> {
  constructor() {
    super(false);
  }
  show(): void {
    this.set(true);
  }
  hide(): void {
    this.set(false);
  }
}

/** The page's stores, created at load and kept for its whole life. */
export const deviceStore = new DeviceStore();
export const navigationStore = new NavigationStore();
export const closeConfirmStore = new CloseConfirmStore();

// The question is about a running update: once the update has ended (done,
// failed or the device gone) it no longer applies and goes away.
deviceStore.subscribe(() => {
  if (deviceStore.deviceState !== DeviceStatus.UPDATING) closeConfirmStore.hide();
});

/**
 * Closing ends the program at once, so while an update runs the user is
 * asked first: a half-flashed controller stays in update mode until it is
 * updated again. Returns whether it asked.
 */
export function askBeforeClosing(): boolean {
  if (deviceStore.deviceState !== DeviceStatus.UPDATING) return false;
  closeConfirmStore.show();
  return true;
}

/** What every Close control of the page does. */
export function requestClose(): void {
  if (!askBeforeClosing()) closeWindow();
}

export function useStore<T>(store: Observable<T>): T {
  const value = store.get();
  const [, redraw] = useState(0);
  useEffect(() => {
    const unsubscribe = store.subscribe(() => redraw((n) => n + 1));
    // A change between the first draw and this subscription would be lost.
    if (store.get() !== value) redraw((n) => n + 1);
    return unsubscribe;
  }, [store]);
  return value;
}
