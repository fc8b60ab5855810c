// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ProductImage } from './ProductImage';

afterEach(cleanup);

describe('ProductImage', () => {
  it('shows the empty square once an address does not load, and tries a new address again', () => {
    const { container, rerender } = render(<ProductImage src="https://img.invalid/a.png" size={56} />);
    fireEvent.error(screen.getByRole('img'));
    expect(screen.queryByRole('img')).toBeNull();
    expect(container.querySelector('.qn-prodimg--empty')).not.toBeNull();
    rerender(<ProductImage src="https://img.invalid/b.png" size={56} />);
    expect(screen.getByRole('img').getAttribute('src')).toBe('https://img.invalid/b.png');
  });
});
