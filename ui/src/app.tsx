import { useLayoutEffect, useRef } from 'preact/hooks';
import { BannerGuitarBody } from './components/BannerGuitarBody';
import { BannerGuitarDongle } from './components/BannerGuitarDongle';
import { CloseConfirm } from './components/CloseConfirm';
import { Screen, Titles, type ScreenValue } from './constants';
import { DeviceScreen } from './screens/DeviceScreen';
import { GuitarNeckUpdateTip } from './screens/GuitarNeckUpdateTip';
import { Home } from './screens/Home';
import { navigationStore, useStore } from './stores';

interface DeviceScreenInfo {
  name: string;
  platform: string;
  title: string;
  banner: () => preact.JSX.Element;
}

export const deviceScreens: Partial<Record<ScreenValue, DeviceScreenInfo>> = {
  [Screen.guitar_body_ps]: {
    name: 'guitar_body_ps',
    platform: 'guitar_ps',
    title: Titles.Guitar_PS,
    banner: () => <BannerGuitarBody variant="ps" />,
  },
  [Screen.guitar_dongle_ps]: {
    name: 'guitar_dongle_ps',
    platform: 'guitar_ps_dongle',
    title: Titles.Guitar_PS,
    banner: () => <BannerGuitarDongle />,
  },
  [Screen.guitar_body_xb]: {
    name: 'guitar_body_xb',
    platform: 'guitar_xbox',
    title: 'Tervane Guitar Controller Xbox Firmware Updater',
    banner: () => <BannerGuitarBody variant="xb" />,
  },
  [Screen.guitar_dongle_xb]: {
    name: 'guitar_dongle_xb',
    platform: 'guitar_xbox_dongle',
    title: 'Tervane Guitar Controller Wireless Receiver Xbox Firmware Updater',
    banner: () => <BannerGuitarDongle />,
  },
  [Screen.guitar_body]: {
    name: 'guitar_body',
    platform: 'guitar_vessik',
    title: 'Tervane Guitar Controller Multi-platform Firmware Updater',
    banner: () => <BannerGuitarBody variant="mp" />,
  },
  [Screen.guitar_dongle]: {
    name: 'guitar_dongle',
    platform: 'guitar_vessik_dongle',
    title: 'Tervane Guitar Controller Wireless Receiver Multi-platform Firmware Updater',
    banner: () => <BannerGuitarDongle />,
  },
};

/**
 * A new screen takes the place of the control that led to it, so focus would
 * fall back to the document: it goes to the new screen's title instead, where
 * a screen reader starts reading and Tab continues.
 */
function useFocusOnScreenChange(tab: ScreenValue): void {
  const first = useRef(true);
  // At once with the new screen, before the browser handles another key.
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    document.querySelector<HTMLElement>('.title-bar__title')?.focus();
  }, [tab]);
}

function Screens() {
  const tab = useStore(navigationStore);
  useFocusOnScreenChange(tab);
  if (tab === Screen.guitar_neck_update_tip) return <GuitarNeckUpdateTip />;
  const device = deviceScreens[tab];
  if (device) {
    return <DeviceScreen key={device.name} name={device.name} platform={device.platform} title={device.title} banner={device.banner()} />;
  }
  return <Home />;
}

export function App() {
  return (
    <>
      <Screens />
      <CloseConfirm />
    </>
  );
}
