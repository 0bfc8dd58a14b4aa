import { Images } from '../assets';
import { Versions } from '../constants';
import { requestClose } from '../stores';
import { pressable } from './Buttons';

interface TitleBarProps {
  title: string;
  versionKey?: string;
  showLogo?: boolean;
}

export function TitleBar({ title, versionKey, showLogo }: TitleBarProps) {
  return (
    <header class="title-bar" data-drag-region>
      <div class="title-bar__row" data-drag-region>
        <h1 class="title-bar__title" tabIndex={-1}>
          {title}
        </h1>
        <div class="title-bar__close" aria-label="Close" data-no-drag {...pressable(requestClose)}>
          <img src={Images.iconClose} alt="" width={7} height={8} draggable={false} />
        </div>
      </div>
      {versionKey !== undefined && (
        <div class="title-bar__version">{`Firmware Version: ${Versions[versionKey] ?? ''}`}</div>
      )}
      {showLogo && <img class="title-bar__logo" src={Images.logo} alt="Tervane" draggable={false} />}
    </header>
  );
}
