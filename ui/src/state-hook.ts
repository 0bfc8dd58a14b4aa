import { deviceScreens } from './app';
import { reportState } from './bridge/bridge';
import { buildPlatformRecord, Screen, type ScreenValue } from './constants';
import { closeConfirmStore, deviceStore, navigationStore } from './stores';

export interface PageState {
  screen: string;
  tab: number;
  platform: string | null;
  deviceState: string;
  progressState: number;
  /** The page is asking whether to close during an update. */
  closeConfirm: boolean;
}

function screenName(tab: ScreenValue): string {
  if (tab === Screen.guitar_neck_update_tip) return 'guitar_neck_update_tip';
  return deviceScreens[tab]?.name ?? 'home';
}

function screenPlatform(tab: ScreenValue): string | null {
  if (tab === Screen.guitar_neck_update_tip) return buildPlatformRecord.platform;
  return deviceScreens[tab]?.platform ?? null;
}

export function pageState(): PageState {
  const tab = navigationStore.tab;
  return {
    screen: screenName(tab),
    tab,
    platform: screenPlatform(tab),
    deviceState: deviceStore.deviceState,
    progressState: deviceStore.progressState,
    closeConfirm: closeConfirmStore.get(),
  };
}

export interface PageTestControls {
  setTab(screen: keyof typeof Screen): void;
  setDeviceState(status: string): void;
  setProgressState(progress: number): void;
}

declare global {
  interface Window {
    /** For whole-program tests: the page's state, read from outside by evaluating script. */
    __TERVANE_STATE__?: () => PageState;
    /** Only when the shell sets `testHooks`: puts the page in a given state directly. */
    __TERVANE_TEST__?: PageTestControls;
  }
}

/** Publishes the page state for tests that drive the real program from outside. */
export function installStateHook(): void {
  window.__TERVANE_STATE__ = pageState;
  const push = () => reportState({ ...pageState() });
  navigationStore.subscribe(push);
  deviceStore.subscribe(push);
  closeConfirmStore.subscribe(push);
  push();
  // A stand-in shell asks for these to reach screens that no navigation leads
  // to in this build; the real shell never does.
  if (window.__TERVANE__?.testHooks) {
    window.__TERVANE_TEST__ = {
      setTab: (screen) => navigationStore.setTab(Screen[screen]),
      setDeviceState: (status) => deviceStore.setDeviceState(status),
      setProgressState: (progress) => deviceStore.setProgressState(progress),
    };
  }
}
