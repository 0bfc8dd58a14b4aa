import { listen } from './bridge/bridge';
import { DeviceStatus, Screen, type ScreenValue } from './constants';
import { deviceStore, navigationStore } from './stores';

/**
 * A page that starts while an update runs (it came back after its process
 * died) goes to the screen of the device being updated: the backend sends
 * the last statuses once the page says it is ready, and a device screen
 * gets them again when it starts its monitor.
 */
export function resumeRunningUpdate(screens: Partial<Record<ScreenValue, { platform: string }>>): void {
  for (const [key, screen] of Object.entries(screens)) {
    if (!screen) continue;
    const tab = Number(key) as ScreenValue;
    listen<string>(`${screen.platform}:status`, ({ payload }) => {
      if (payload !== DeviceStatus.UPDATING || navigationStore.tab !== Screen.home) return;
      deviceStore.setDeviceState(payload);
      navigationStore.setTab(tab);
    });
  }
}
