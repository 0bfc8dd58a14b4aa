import { deviceScreens } from './app';
import { reportState } from './bridge/bridge';
import { buildPlatformRecord, Screen, type ScreenValue } from './constants';
import { deviceStore, navigationStore } from './stores';

export interface PageState {
  screen: string;
  tab: number;
  platform: string | null;
  deviceState: string;
  progressState: number;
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
  };
}

declare global {
  interface Window {
    /** For whole-program tests: the page's state, read from outside by evaluating script. */
    __TERVANE_STATE__?: () => PageState;
  }
}

/** Publishes the page state for tests that drive the real program from outside. */
export function installStateHook(): void {
  window.__TERVANE_STATE__ = pageState;
  const push = () => reportState({ ...pageState() });
  navigationStore.subscribe(push);
  deviceStore.subscribe(push);
  push();
}
