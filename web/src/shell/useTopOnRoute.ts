// Every page opens at the top: all pages share the frame's one scrolling main area, so without
// this a page would open at the scroll position the page before was left at.
import { useLayoutEffect, type RefObject } from 'react';
import { useLocation } from 'react-router';

export function useTopOnRoute(main: RefObject<HTMLElement | null>): void {
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    const el = main.current;
    if (el) el.scrollTop = 0;
  }, [main, pathname]);
}
