// Renders a widget inside the theme, as every page is.
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { ThemeProvider } from '../kit/theme';

export function renderThemed(ui: ReactElement) {
  return render(<ThemeProvider>{ui}</ThemeProvider>);
}
