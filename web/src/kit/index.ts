export * from './widgets';
export * from './fields';
export { Icon, type IconName } from './Icon';
export { palette, deviceKindSuffix, isCaptureKind } from './palette';
export { ThemeProvider, theme } from './theme';
export { usePopover } from './usePopover';
export { overlaysOpen, subscribeOverlays, useCoversMain } from './overlays';
export { beatMs, nextBeat, onBeat } from './beat';
export { pulseDelay, usePulse } from './usePulse';
