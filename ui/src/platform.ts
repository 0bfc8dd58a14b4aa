import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export interface PlatformContextValue {
  platform: string;
}

/** Tells everything inside a device screen which platform it serves. */
export const PlatformContext = createContext<PlatformContextValue>({ platform: '' });

export function usePlatform(): string {
  return useContext(PlatformContext).platform;
}
