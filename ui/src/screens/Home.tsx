import { useEffect } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { Images, TextImageSizes } from '../assets';
import { buildPlatformRecord, prepareCommand, Titles } from '../constants';
import { TitleBar } from '../components/TitleBar';
import { TextImage } from '../components/TextImage';
import { pressable } from '../components/Buttons';
import { navigationStore, requestClose } from '../stores';

interface HomeLook {
  title: string;
  versionKey: string;
  bodyTile: string;
  dongleTile: string;
}

function homeLook(platform: string): HomeLook {
  switch (platform) {
    case 'guitar_ps':
      return { title: Titles.Guitar_PS, versionKey: platform, bodyTile: Images.tileBodyPs, dongleTile: Images.tileDonglePs };
    case 'guitar_xbox':
      return { title: Titles.Guitar_XB, versionKey: platform, bodyTile: Images.tileBodyXb, dongleTile: Images.tileDongleXb };
    case 'guitar_vessik':
      return { title: Titles.Guitar_MP, versionKey: platform, bodyTile: Images.tileBody, dongleTile: Images.tileDongle };
    default:
      return { title: Titles.Default, versionKey: 'app', bodyTile: Images.tileBody, dongleTile: Images.tileDongle };
  }
}

export function Home() {
  const { platform, body, dongle } = buildPlatformRecord;
  const look = homeLook(platform);

  useEffect(() => {
    const command = prepareCommand(platform);
    if (command) invoke(command).catch(() => undefined);
  }, []);

  return (
    <div class="home" data-screen="home">
      <TitleBar title={look.title} versionKey={look.versionKey} />
      <main class="home__content">
        <div class="home__prompt">Select what you would like to update:</div>
        <div class="home__tiles">
          <img
            class="home__tile"
            data-testid="tile-body"
            src={look.bodyTile}
            alt="Guitar Controller"
            width={166}
            height={159}
            draggable={false}
            {...pressable(() => navigationStore.setTab(body))}
          />
          <img
            class="home__tile"
            data-testid="tile-dongle"
            src={look.dongleTile}
            alt="Wireless Receiver"
            width={166}
            height={159}
            draggable={false}
            {...pressable(() => navigationStore.setTab(dongle))}
          />
        </div>
        <div class="home__close" data-testid="home-close" {...pressable(requestClose)}>
          <TextImage src={Images.textClose} size={TextImageSizes.close} label="Close" />
        </div>
      </main>
    </div>
  );
}
