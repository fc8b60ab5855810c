// The component library's theme and the providers every page sits in: the accent colour with its
// ten shades, the system font stack, radius "md" of 10px, medium inputs, drop-downs and pop-overs
// with radius 14 and a medium shadow in a portal, the light scheme only, and dates in zh-cn with
// weeks starting on Sunday.
import '@mantine/core/styles/baseline.css';
import '@mantine/core/styles/default-css-variables.css';
import '@mantine/core/styles/global.css';
import './mantine-parts.css';
import './kit.css';

import { createTheme, MantineProvider, rem, type CSSVariablesResolver, type MantineColorsTuple } from '@mantine/core';
import { DatesProvider } from '@mantine/dates';
import dayjs from 'dayjs';
import 'dayjs/locale/zh-cn';
import type { ReactNode } from 'react';

dayjs.locale('zh-cn');


export const accentShades: MantineColorsTuple = [
  '#fff4eb',
  '#ffe6d3',
  '#fcc9a5',
  '#f7a873',
  '#f28b48',
  '#ec7428',
  '#c94b0a',
  '#a83d06',
  '#8a3205',
  '#6e2703',
];

const medium = { defaultProps: { size: 'md' } };
const popover = { radius: 14, shadow: 'md', withinPortal: true };

export const theme = createTheme({
  // The stack is kit.css's alone; the library's widgets take it from there.
  fontFamily: 'var(--qn-font)',
  primaryColor: 'accent',
  colors: { accent: accentShades },
  primaryShade: 6,
  black: '#1d1d1f',
  defaultRadius: 'md',
  radius: { md: rem(10) },
  focusRing: 'auto',
  components: {
    TextInput: medium,
    Textarea: medium,
    NumberInput: medium,
    Select: { defaultProps: { size: 'md', comboboxProps: popover } },
    // By name only, so that the first page does not carry the date pickers.
    DateTimePicker: { defaultProps: { size: 'md', popoverProps: popover } },
  },
});

// In the light scheme the library's default border is the inputs' line colour.
const cssVariables: CSSVariablesResolver = () => ({
  variables: {},
  light: { '--mantine-color-default-border': 'var(--qn-input-line)' },
  dark: {},
});

// zh-cn of the date library starts its weeks on Monday; the date widgets start them on Sunday.
export const datesSettings = { locale: 'zh-cn', firstDayOfWeek: 0 as const };

export function ThemeProvider({ children }: { children: ReactNode }) {
  return (
    <MantineProvider theme={theme} forceColorScheme="light" cssVariablesResolver={cssVariables}>
      <DatesProvider settings={datesSettings}>{children}</DatesProvider>
    </MantineProvider>
  );
}
