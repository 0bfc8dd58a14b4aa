import type { ComponentChildren } from 'preact';
import { ControlBar } from '../components/ControlBar';
import { ProgressBar } from '../components/ProgressBar';
import { TitleBar } from '../components/TitleBar';
import { useDevicePage } from '../device-page';
import { PlatformContext } from '../platform';

interface DeviceScreenProps {
  name: string;
  platform: string;
  title: string;
  banner: ComponentChildren;
}

function DevicePage({ name, platform, title, banner }: DeviceScreenProps) {
  useDevicePage();
  return (
    <div class="device" data-screen={name}>
      <TitleBar title={title} versionKey={platform} showLogo />
      <main class="device__column">
        {banner}
        <ControlBar />
        <ProgressBar />
      </main>
    </div>
  );
}

/** One guitar body or wireless receiver screen, serving one platform. */
export function DeviceScreen(props: DeviceScreenProps) {
  return (
    <PlatformContext.Provider value={{ platform: props.platform }}>
      <DevicePage {...props} />
    </PlatformContext.Provider>
  );
}
