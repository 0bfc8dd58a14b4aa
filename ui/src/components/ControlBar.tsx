import { Images, TextImageSizes } from '../assets';
import { buildPlatformRecord, DeviceStatus, isFailed, Screen } from '../constants';
import { triggerUpgrade } from '../device-page';
import { usePlatform } from '../platform';
import { deviceStore, navigationStore, requestClose, useStore } from '../stores';
import { ButtonDark, ButtonGD, ImageButton } from './Buttons';
import { TextImage } from './TextImage';

type StatusLook = { text: string; tone: 'red' | 'green' | 'white' };

export function statusLook(status: string): StatusLook {
  switch (status) {
    case DeviceStatus.NOT_CONNECTED:
      return { text: 'NOT CONNECTED', tone: 'red' };
    case DeviceStatus.FAILED_DEVICE_CONNECTED:
    case DeviceStatus.FAILED_DEVICE_DISCONNECTED:
      return { text: 'ERROR', tone: 'red' };
    case DeviceStatus.CONNECTED:
      return { text: 'CONNECTED', tone: 'green' };
    case DeviceStatus.UPDATING:
      return { text: 'UPDATING', tone: 'green' };
    case DeviceStatus.UPDATED:
      return { text: 'COMPLETE', tone: 'green' };
    default:
      return { text: 'Unknow', tone: 'white' };
  }
}

export function resetAndGo(tab: (typeof Screen)[keyof typeof Screen]): void {
  deviceStore.reset();
  navigationStore.setTab(tab);
}

function RightPart({ status, platform }: { status: string; platform: string }) {
  if (status === DeviceStatus.CONNECTED || status === DeviceStatus.FAILED_DEVICE_CONNECTED) {
    return (
      <ImageButton
        class="control-bar__single"
        src={Images.buttonUpdate}
        width={117}
        height={33}
        label="Update"
        onClick={() => void triggerUpgrade(platform)}
      />
    );
  }
  if (status !== DeviceStatus.UPDATED) return null;
  switch (platform) {
    case 'guitar_xbox':
    case 'guitar_vessik':
      return (
        <ImageButton
          class="control-bar__single"
          src={Images.buttonFretNeckUpdate}
          width={196}
          height={33}
          label="Continue to Fret Neck Update"
          onClick={() => navigationStore.setTab(Screen.guitar_neck_update_tip)}
        />
      );
    case 'guitar_ps':
      return (
        <div class="control-bar__buttons">
          <ButtonGD onClick={() => resetAndGo(buildPlatformRecord.dongle)}>Continue to Dongle update</ButtonGD>
          <ButtonDark onClick={() => resetAndGo(Screen.home)}>Return to Homepage</ButtonDark>
          <ButtonDark onClick={requestClose}>Close</ButtonDark>
        </div>
      );
    case 'guitar_ps_dongle':
    case 'guitar_vessik_dongle':
    case 'guitar_xbox_dongle':
      return (
        <div class="control-bar__buttons">
          {buildPlatformRecord.canReset && (
            <ButtonDark onClick={() => resetAndGo(Screen.home)}>Return to Homepage</ButtonDark>
          )}
          <ButtonDark onClick={requestClose}>Close</ButtonDark>
        </div>
      );
    default:
      return null;
  }
}

export function ControlBar() {
  const { deviceState } = useStore(deviceStore);
  const platform = usePlatform();
  const look = statusLook(deviceState);
  return (
    <div class="control-bar">
      {/* Both halves are polite live regions, so a screen reader hears each
          status as it comes and the failure notice drawn beside it. */}
      <div class="control-bar__status" role="status">
        DEVICE STATUS:
        <span class={`control-bar__status-text control-bar__status-text--${look.tone}`} data-testid="status-text">
          {look.text}
        </span>
      </div>
      <div class="control-bar__middle" aria-live="polite">
        {deviceState === DeviceStatus.UPDATING && (
          <TextImage
            class="control-bar__do-not-disconnect"
            src={Images.textDoNotDisconnect}
            size={TextImageSizes.doNotDisconnect}
            label="DO NOT DISCONNECT"
          />
        )}
        {isFailed(deviceState) && (
          <TextImage
            class="control-bar__update-failed"
            src={Images.textUpdateFailed}
            size={TextImageSizes.updateFailed}
            label="UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN"
          />
        )}
      </div>
      <RightPart status={deviceState} platform={platform} />
    </div>
  );
}
