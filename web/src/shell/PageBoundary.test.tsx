// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ThemeProvider } from '../kit/theme';
import { PageBoundary } from './PageBoundary';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Page({ fail }: { fail: boolean }) {
  if (fail) throw new Error('记录缺了一项');
  return <p>页面内容</p>;
}

describe('PageBoundary', () => {
  it.each([
    [true, 1],
    [false, 0],
  ])('a page that throws shows the note (home link %s), logs the error and goes on another route', (homeLink, links) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const view = render(
      <PageBoundary resetKey="/a" homeLink={homeLink}>
        <Page fail />
      </PageBoundary>,
      { wrapper: ThemeProvider },
    );
    expect(screen.getByRole('heading', { name: '页面出错了' })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('记录缺了一项');
    expect(screen.getByRole('button', { name: '重新加载' })).toBeTruthy();
    expect(screen.queryAllByRole('link', { name: '返回首页' })).toHaveLength(links);
    expect(logged.mock.calls.some((c) => c[0] === '页面出错了:' && c[1] === '记录缺了一项')).toBe(true);
    // The same route keeps the note; another one draws its page.
    view.rerender(
      <PageBoundary resetKey="/a" homeLink={homeLink}>
        <Page fail={false} />
      </PageBoundary>,
    );
    expect(screen.queryByText('页面内容')).toBeNull();
    view.rerender(
      <PageBoundary resetKey="/b" homeLink={homeLink}>
        <Page fail={false} />
      </PageBoundary>,
    );
    expect(screen.getByText('页面内容')).toBeTruthy();
  });
});
