import { Images } from '../assets';
import { DeviceStatus, isFailed } from '../constants';
import { deviceStore, useStore } from '../stores';
import { HomeIcon, MenuIcon } from './InlineIcons';

export type BodyVariant = 'ps' | 'xb' | 'mp';

const bannerImage: Record<BodyVariant, string> = {
  ps: Images.bannerBodyPs,
  xb: Images.bannerBodyXb,
  mp: Images.bannerBody,
};

function BodyMessage({ status, variant }: { status: string; variant: BodyVariant }) {
  if (status === DeviceStatus.NOT_CONNECTED) {
    return (
      <div class="banner-message banner-message--steps" data-testid="banner-message">
        <div>
          <b>STEP 1</b>:
        </div>
        <div class="banner-message__hint">(Skip to 1B if the guitar controller is already powered off)</div>
        <div>
          A) Hold Tervane Home button <HomeIcon /> for <b>10s</b> to <b>power off.</b>
        </div>
        <div>B) Plug the USB-A end of the charging cable into your PC.</div>
        <div class="banner-message__step2">
          <b>STEP 2</b>: <b>Hold</b> the <b>Menu</b> <MenuIcon /> , then plug USB-C end of the cable into the guitar
          controller.
        </div>
      </div>
    );
  }
  if (status === DeviceStatus.CONNECTED) {
    return (
      <div class="banner-message banner-message--spaced" data-testid="banner-message">
        Your guitar controller is connected. Release the Menu button and <b>press Update</b> to start updating your
        firmware.
      </div>
    );
  }
  if (isFailed(status)) {
    return (
      <div class="banner-message banner-message--steps" data-testid="banner-message">
        <div>
          <b>STEP 1</b>:
        </div>
        <div>
          A) <b>Turn off</b> the guitar controller by holding the Tervane Home button <HomeIcon /> for 10 seconds.
        </div>
        <div>
          B) <b>Unplug</b> cable from the guitar controller.
        </div>
        <br />
        <div class="banner-message__step2">
          <b>STEP 2</b>: Press Try Again and follow the instructions to restart the update.
        </div>
      </div>
    );
  }
  if (status === DeviceStatus.UPDATED) {
    return (
      <div class="banner-message banner-message--spaced" data-testid="banner-message">
        {variant === 'ps'
          ? 'Your guitar controller has finished updating. You can now safely disconnect it or close the launcher.'
          : 'Your guitar controller has finished updating and now has the ability to update your Fret Neck firmware.'}
      </div>
    );
  }
  return (
    <div class="banner-message" data-testid="banner-message">
      {' '}
    </div>
  );
}

export function BannerGuitarBody({ variant }: { variant: BodyVariant }) {
  const { deviceState } = useStore(deviceStore);
  return (
    <section class="banner banner--body">
      <div class={variant === 'ps' ? 'banner__image-row banner__image-row--ps' : 'banner__image-row'}>
        <img
          class={variant === 'ps' ? 'banner__body-image banner__body-image--ps' : 'banner__body-image'}
          src={bannerImage[variant]}
          alt="Guitar controller with its USB cable"
          draggable={false}
        />
      </div>
      <BodyMessage status={deviceState} variant={variant} />
    </section>
  );
}
