// Fixed facts of the page: screens, platforms, versions, titles, links and the
// device status strings the backend sends.

// The program's own version lives in one file at the top of the tree, read by
// the native build and the Debian package too.
import programVersion from '../../VERSION?raw';

export const Screen = {
  home: 0,
  guitar_body: 1,
  guitar_body_xb: 2,
  guitar_body_ps: 3,
  guitar_dongle: 4,
  guitar_dongle_xb: 5,
  guitar_dongle_ps: 6,
  guitar_neck_update_tip: 7,
} as const;
export type ScreenValue = (typeof Screen)[keyof typeof Screen];

export type ScreenName = keyof typeof Screen;

export interface PlatformRecord {
  body: ScreenValue;
  dongle: ScreenValue;
  platform: string;
  canReset: boolean;
}

export const Platforms = {
  PS: { body: Screen.guitar_body_ps, dongle: Screen.guitar_dongle_ps, platform: 'guitar_ps', canReset: true },
  XB: { body: Screen.guitar_body_xb, dongle: Screen.guitar_dongle_xb, platform: 'guitar_xbox', canReset: true },
  MP: { body: Screen.guitar_body, dongle: Screen.guitar_dongle, platform: 'guitar_vessik', canReset: true },
} as const satisfies Record<string, PlatformRecord>;
export type PlatformKey = keyof typeof Platforms;

/** Which record of the platform table this build serves. */
export const buildPlatform: PlatformKey = 'XB';
export const buildPlatformRecord: PlatformRecord = Platforms[buildPlatform];

export const Versions: Record<string, string> = {
  app: `v${programVersion.trim()}`,
  guitar_vessik: 'v3.3.0',
  guitar_vessik_dongle: 'v3.3.0',
  guitar_xbox: 'v3.2.0',
  guitar_xbox_dongle: 'v3.2.0',
  guitar_ps: 'v2.3.0',
  guitar_ps_dongle: 'v2.3.0',
};

export const Titles = {
  Guitar_MP: 'Tervane Guitar Controller Multi-platform Firmware Updater',
  Guitar_XB: 'Tervane Guitar Controller Xbox Firmware Updater',
  Guitar_PS: 'Tervane Guitar Controller PlayStation Firmware Updater',
  Default: 'Tervane Controller Firmware Updater',
} as const;

export const Links = {
  // Must match the shell's external-address pattern (https://word...).
  GUITAR_NECK_FW_UPDATE_VIDEO: 'https://www.tervane.com/support/guitar-fret-neck-update',
} as const;

export const DeviceStatus = {
  NOT_CONNECTED: 'NOT CONNECTED',
  CONNECTED: 'CONNECTED',
  UPDATING: 'UPDATING',
  UPDATED: 'UPDATED',
  FAILED_DEVICE_CONNECTED: 'FAILED_DEVICE_CONNECTED',
  FAILED_DEVICE_DISCONNECTED: 'FAILED_DEVICE_DISCONNECTED',
} as const;

/** Any string the backend sends is kept; the six values above are the known ones. */
export type DeviceStatusValue = string;

export function isFailed(status: string): boolean {
  return status === DeviceStatus.FAILED_DEVICE_CONNECTED || status === DeviceStatus.FAILED_DEVICE_DISCONNECTED;
}

/** The prepare command the home screen invokes for a build platform, if any. */
export function prepareCommand(platform: string): string | undefined {
  switch (platform) {
    case 'guitar_ps':
    case 'guitar_xbox':
    case 'guitar_vessik':
      return `${platform}_prepare_update`;
    default:
      return undefined;
  }
}
