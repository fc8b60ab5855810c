// What a page that fails while drawing leaves: the frame stays (top bar, rail), and in the page's
// place a note with the error's message, a reload and the way home. The error goes to the
// console, which the desktop program writes into its log.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { errorMessage } from '../api/errors';
import { Button, Card } from '../kit';

export const pageFailedTitle = '页面出错了';

export interface PageBoundaryProps {
  // The note goes when this changes (the user went to another page).
  resetKey: string;
  // Whether the note offers the way home (the frame's boundary does; the root's cannot leave).
  homeLink?: boolean;
  children?: ReactNode;
}

interface State {
  error: unknown;
  failedAt: string | null;
}

export class PageBoundary extends Component<PageBoundaryProps, State> {
  state: State = { error: null, failedAt: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error };
  }

  static getDerivedStateFromProps(props: PageBoundaryProps, state: State): Partial<State> | null {
    if (state.error === null) return state.failedAt === props.resetKey ? null : { failedAt: props.resetKey };
    if (state.failedAt !== props.resetKey && state.failedAt !== null) return { error: null, failedAt: props.resetKey };
    return null;
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`${pageFailedTitle}:`, errorMessage(error), info.componentStack ?? '');
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return <PageFailed message={errorMessage(this.state.error)} homeLink={this.props.homeLink ?? true} />;
  }
}

export function PageFailed({ message, homeLink }: { message: string; homeLink: boolean }) {
  return (
    <div data-page="PageFailed" className="qn-pagefail">
      <Card as="section" aria-label={pageFailedTitle}>
        <h1 className="qn-pagefail__title">{pageFailedTitle}</h1>
        <p className="qn-pagefail__text">{homeLink ? '这个页面遇到了问题,没有画出来。可以重新加载,或者先回到首页。' : '程序遇到了问题,没有画出来。请重新加载。'}</p>
        <pre className="qn-pagefail__message" role="alert">
          {message}
        </pre>
        <div className="qn-pagefail__actions">
          <Button variant="primary" onClick={() => window.location.reload()}>
            重新加载
          </Button>
          {homeLink ? (
            <a className="qn-btn qn-btn--secondary" href="#/">
              返回首页
            </a>
          ) : null}
        </div>
      </Card>
    </div>
  );
}
