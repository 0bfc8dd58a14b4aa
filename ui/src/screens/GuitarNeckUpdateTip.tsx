import { openExternal } from '../bridge/bridge';
import { Images } from '../assets';
import { ButtonDark, ButtonGD, ImageButton } from '../components/Buttons';
import { resetAndGo } from '../components/ControlBar';
import { TitleBar } from '../components/TitleBar';
import { buildPlatformRecord, Links, Screen, Titles } from '../constants';
import { useDevicePage } from '../device-page';
import { PlatformContext } from '../platform';
import { requestClose } from '../stores';

function neckTitle(platform: string): string {
  if (platform === 'guitar_xbox') return Titles.Guitar_XB;
  if (platform === 'guitar_vessik') return Titles.Guitar_MP;
  return Titles.Default;
}

function NeckPage() {
  useDevicePage();
  const { platform, canReset, dongle } = buildPlatformRecord;
  return (
    <div class="neck" data-screen="guitar_neck_update_tip">
      <TitleBar title={neckTitle(platform)} versionKey={platform} showLogo />
      <main class="neck__column">
        <img class="neck__image" src={Images.bannerFret} alt="Guitar neck with its five fret buttons" draggable={false} />
        <div class="neck__message">
          <div class="neck__heading">
            <span class="neck__title">HOW TO UPDATE YOUR FRET NECK</span>
            <ImageButton
              class="neck__tutorial"
              src={Images.buttonWatchTutorial}
              width={108}
              height={80}
              label="Watch guide"
              onClick={() => openExternal(Links.GUITAR_NECK_FW_UPDATE_VIDEO)}
            />
          </div>
          <div class="neck__instructions">
            <p class="neck__intro">
              Your guitar body can now update the fret neck firmware. Follow the steps below.
            </p>
            <b>A)</b> <b>Power off the guitar controller, unplug the USB-C cable</b>, and <b>unplug your dongle.</b>
            <br />
            <b>B)</b> While the controller is off, <b>hold Green, Yellow, and Orange</b>, then{' '}
            <b>power it on using the Tervane Home button.</b>
            <br />
            <b>C)</b> The LEDs will flash <b>blue</b>, then <b>green</b> to <b>confirm the update is complete.</b>
            <br />
          </div>
          <div class="neck__buttons">
            {canReset && <ButtonGD onClick={() => resetAndGo(dongle)}>Continue to Dongle update</ButtonGD>}
            {canReset && <ButtonDark onClick={() => resetAndGo(Screen.home)}>Return to Homepage</ButtonDark>}
            <ButtonDark onClick={requestClose}>Close</ButtonDark>
          </div>
        </div>
      </main>
    </div>
  );
}

/** Shown after a guitar body update: how the fret neck takes its firmware. */
export function GuitarNeckUpdateTip() {
  return (
    <PlatformContext.Provider value={{ platform: buildPlatformRecord.platform }}>
      <NeckPage />
    </PlatformContext.Provider>
  );
}
