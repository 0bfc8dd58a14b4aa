import { useEffect } from 'preact/hooks';
import { invoke, listen, type Unlisten } from './bridge/bridge';
import { deviceStore } from './stores';
import { usePlatform } from './platform';

const cancelContextMenu = (event: Event) => event.preventDefault();

function ignore(): void {
  // Failed commands change nothing on the page.
}

/**
 * The subscription every device screen (and the fret-neck screen) runs while
 * it is on the page: status and progress events of its platform, each logged
 * through "rslog" before it is applied, then the monitor start.
 */
export function useDevicePage(): void {
  const platform = usePlatform();
  useEffect(() => {
    // Added on every entry and never removed: once a device screen has been
    // shown, right-click stays off for the rest of the session.
    document.addEventListener('contextmenu', cancelContextMenu);

    const progress = listen<number>(`${platform}:update_progress`, ({ payload }) => {
      invoke('rslog', { content: `got ${platform}:update_progress ${payload}` }).then(
        () => deviceStore.setProgressState(payload),
        ignore,
      );
    });
    const status = listen<string>(`${platform}:status`, ({ payload }) => {
      invoke('rslog', { content: `got ${platform}:status ${payload}` }).then(
        () => deviceStore.setDeviceState(payload),
        ignore,
      );
    });
    invoke(`${platform}_monitor_start`).catch(ignore);

    return () => {
      for (const subscription of [progress, status]) subscription.then((unlisten: Unlisten) => unlisten());
    };
  }, [platform]);
}

/** Starts the upgrade for the platform of the current screen; the outcome arrives as events. */
export async function triggerUpgrade(platform: string): Promise<void> {
  try {
    await invoke(`${platform}_firmware_upgrade`);
  } catch {
    // Ignored: only status events change the page.
  }
}
