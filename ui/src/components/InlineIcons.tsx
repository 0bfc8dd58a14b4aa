import { Images } from '../assets';

export const HomeIcon = () => (
  <img class="inline-icon inline-icon--home" src={Images.iconButtonHome} alt="Home button" width={18} height={18} />
);

export const MenuIcon = () => (
  <img class="inline-icon inline-icon--menu" src={Images.iconButtonMenu} alt="Menu button" width={14} height={14} />
);
