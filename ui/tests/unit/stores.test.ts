import { describe, expect, it } from 'vitest';
import { DeviceStore, NavigationStore } from '../../src/stores';
import { Screen } from '../../src/constants';

describe('setDeviceState', () => {
  // [stored status, received status, status afterwards]
  const cases: [string, string, string][] = [
    ['NOT CONNECTED', 'CONNECTED', 'CONNECTED'],
    ['CONNECTED', 'UPDATING', 'UPDATING'],
    ['UPDATING', 'UPDATED', 'UPDATED'],
    ['CONNECTED', 'NOT CONNECTED', 'NOT CONNECTED'],
    ['UPDATING', 'NOT CONNECTED', 'NOT CONNECTED'],
    // The end-of-run disconnect must not wipe the outcome.
    ['UPDATED', 'NOT CONNECTED', 'UPDATED'],
    ['FAILED_DEVICE_DISCONNECTED', 'NOT CONNECTED', 'FAILED_DEVICE_DISCONNECTED'],
    ['FAILED_DEVICE_CONNECTED', 'NOT CONNECTED', 'FAILED_DEVICE_CONNECTED'],
    // Any other status replaces it.
    ['UPDATED', 'CONNECTED', 'CONNECTED'],
    ['UPDATED', 'UPDATING', 'UPDATING'],
    ['FAILED_DEVICE_DISCONNECTED', 'CONNECTED', 'CONNECTED'],
    ['FAILED_DEVICE_CONNECTED', 'UPDATING', 'UPDATING'],
    ['UPDATED', 'FAILED_DEVICE_DISCONNECTED', 'FAILED_DEVICE_DISCONNECTED'],
    // Strings outside the known six are stored as they come.
    ['CONNECTED', 'SOMETHING ELSE', 'SOMETHING ELSE'],
    ['SOMETHING ELSE', 'NOT CONNECTED', 'NOT CONNECTED'],
  ];

  it.each(cases)('from %j, %j leaves %j', (stored, received, expected) => {
    const store = new DeviceStore();
    store.setDeviceState(stored);
    store.setDeviceState(received);
    expect(store.deviceState).toBe(expected);
  });

  it('notifies listeners only when something changed', () => {
    const store = new DeviceStore();
    let calls = 0;
    store.subscribe(() => calls++);
    store.setDeviceState('UPDATED');
    store.setDeviceState('NOT CONNECTED'); // refused
    store.setDeviceState('UPDATED'); // same value
    store.setProgressState(42.37);
    expect(calls).toBe(2);
    expect(store.get()).toEqual({ deviceState: 'UPDATED', progressState: 42.37 });
  });
});

describe('setProgressState and reset', () => {
  it('stores progress whatever the status, and reset restores the initial values', () => {
    const store = new DeviceStore();
    expect(store.get()).toEqual({ deviceState: 'NOT CONNECTED', progressState: 0 });
    store.setDeviceState('FAILED_DEVICE_DISCONNECTED');
    store.setProgressState(42.37);
    expect(store.progressState).toBe(42.37);
    store.reset();
    expect(store.get()).toEqual({ deviceState: 'NOT CONNECTED', progressState: 0 });
    // After a reset the sticky rule has nothing to hold on to.
    store.setDeviceState('CONNECTED');
    expect(store.deviceState).toBe('CONNECTED');
  });
});

describe('NavigationStore', () => {
  it('starts at home and takes any screen value', () => {
    const nav = new NavigationStore();
    expect(nav.tab).toBe(Screen.home);
    nav.setTab(Screen.guitar_neck_update_tip);
    expect(nav.tab).toBe(7);
  });
});
