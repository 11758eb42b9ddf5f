// The window's panels, in the order of the sidebar.

export type Tab = 'devices' | 'console' | 'meters' | 'firmware' | 'flash' | 'station';

export const TABS: { id: Tab; label: string; icon: string }[] = [
  { id: 'devices', label: 'Devices', icon: 'usb' },
  { id: 'console', label: 'Connection', icon: 'console' },
  { id: 'meters', label: 'Live meters', icon: 'meter' },
  { id: 'firmware', label: 'Firmware', icon: 'chip' },
  { id: 'flash', label: 'Flash', icon: 'bolt' },
  { id: 'station', label: 'Station', icon: 'station' },
];
