// The content security policy of the web UI. The page holds the desktop program's bridge and
// shows text that comes from the internet (viewers' comments, product titles), so it may load
// exactly what it needs: its own scripts and styles (inline styles too, which the component
// library writes), requests to its own origin and to the local server on 127.0.0.1 over HTTP and
// WebSocket, pictures from anywhere, media from object URLs, and nothing else. The desktop
// program's URL scheme cannot set response headers, so the policy travels as a meta tag at the
// top of index.html.
import type { Plugin } from 'vite';

export const appPolicy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' * data: blob:",
  "media-src 'self' blob:",
  "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-src 'none'",
].join('; ');

// The development server (http://localhost:1420, used only by a development build of the
// desktop program) injects inline scripts for hot reloading and talks to the page over its own
// WebSocket.
export const devPolicy = [
  "default-src 'self'",
  "script-src 'self' 'unsafe-inline'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' * data: blob:",
  "media-src 'self' blob:",
  "connect-src 'self' ws://localhost:1420 http://127.0.0.1:* ws://127.0.0.1:*",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-src 'none'",
].join('; ');

// Puts the policy first in <head>: the build gets appPolicy, the development server devPolicy.
export function cspPlugin(): Plugin {
  let policy = appPolicy;
  return {
    name: 'quillon-csp',
    configResolved(config) {
      policy = config.command === 'serve' ? devPolicy : appPolicy;
    },
    transformIndexHtml: {
      order: 'pre',
      handler: () => [
        {
          tag: 'meta',
          attrs: { 'http-equiv': 'Content-Security-Policy', content: policy },
          injectTo: 'head-prepend',
        },
      ],
    },
  };
}
