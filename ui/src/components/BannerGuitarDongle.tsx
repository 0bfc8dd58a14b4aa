import { Images } from '../assets';
import { DeviceStatus, isFailed } from '../constants';
import { deviceStore, useStore } from '../stores';

function DongleMessage({ status }: { status: string }) {
  if (status === DeviceStatus.NOT_CONNECTED) {
    return (
      <>
        <b>Hold Sync Button</b> and plug the wireless receiver into your PC.
      </>
    );
  }
  if (status === DeviceStatus.CONNECTED) {
    return (
      <>
        Your wireless receiver is connected. Release the Sync Button and <b>press Update</b> to start updating your
        firmware.
      </>
    );
  }
  if (isFailed(status)) {
    return (
      <>
        <b>Unplug your wireless receiver</b> from your PC, then press Try Again and follow the instructions.
      </>
    );
  }
  if (status === DeviceStatus.UPDATED) {
    return <>Your wireless receiver has finished updating. You can now safely disconnect it or close the launcher.</>;
  }
  return <>{' '}</>;
}

export function BannerGuitarDongle() {
  const { deviceState } = useStore(deviceStore);
  return (
    <section class="banner banner--dongle">
      <img class="banner__dongle-image" src={Images.bannerDongle} alt="Wireless receiver" draggable={false} />
      <div class="banner-message banner-message--dongle" data-testid="banner-message">
        <DongleMessage status={deviceState} />
      </div>
    </section>
  );
}
