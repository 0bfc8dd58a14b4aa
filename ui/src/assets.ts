// Image addresses, relative to index.html so the page works under any scheme.
const base = './imgs/';

export const Images = {
  iconClose: `${base}icon_close.png`,
  logo: `${base}logo_tervane.svg`,
  iconButtonHome: `${base}icon/icon_btn_tervane.png`,
  iconButtonMenu: `${base}icon/icon_btn_menu.png`,
  tileBody: `${base}btn/btn_platform_guitar_body.png`,
  tileBodyXb: `${base}btn/btn_platform_guitar_body_xb.png`,
  tileBodyPs: `${base}btn/btn_platform_guitar_body_ps.png`,
  tileDongle: `${base}btn/btn_platform_guitar_dongle.png`,
  tileDongleXb: `${base}btn/btn_platform_guitar_dongle_xb.png`,
  tileDonglePs: `${base}btn/btn_platform_guitar_dongle_ps.png`,
  bannerBody: `${base}banner/guitar_body.png`,
  bannerBodyXb: `${base}banner/guitar_body_xb.png`,
  bannerBodyPs: `${base}banner/guitar_body_ps.png`,
  bannerDongle: `${base}banner/guitar_dongle.png`,
  bannerFret: `${base}banner/guitar_fret.png`,
  buttonUpdate: `${base}btn/btn_update.svg`,
  buttonFretNeckUpdate: `${base}btn/btn_fret_neck_update.svg`,
  buttonWatchTutorial: `${base}btn/btn_guitar_neck_watch_tutorial.png`,
  textClose: `${base}text/text_btn_close.svg`,
  textDoNotDisconnect: `${base}text/text_do_not_disconnecet.svg`,
  textUpdateFailed: `${base}text/text_update_failed.svg`,
} as const;

/** Nominal sizes of the text images; each is drawn in a box 13/11 as wide. */
export const TextImageSizes = {
  close: [65, 11],
  doNotDisconnect: [108, 11],
  updateFailed: [308, 11],
} as const;
