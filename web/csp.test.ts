import { describe, expect, it } from 'vitest';
import { appPolicy, devPolicy } from './csp.ts';

function directives(policy: string): Map<string, string[]> {
  return new Map(
    policy.split(';').map((d) => {
      const [name, ...sources] = d.trim().split(/\s+/);
      return [name, sources];
    }),
  );
}

describe('content security policy', () => {
  it('lets the built page load only what it needs', () => {
    expect(Object.fromEntries(directives(appPolicy))).toEqual({
      'default-src': ["'self'"],
      'script-src': ["'self'"],
      'style-src': ["'self'", "'unsafe-inline'"],
      'img-src': ["'self'", '*', 'data:', 'blob:'],
      'media-src': ["'self'", 'blob:'],
      'connect-src': ["'self'", 'http://127.0.0.1:*', 'ws://127.0.0.1:*'],
      'object-src': ["'none'"],
      'base-uri': ["'none'"],
      'form-action': ["'none'"],
      'frame-src': ["'none'"],
    });
  });

  it('allows inline scripts only on the development server', () => {
    expect(directives(appPolicy).get('script-src')).not.toContain("'unsafe-inline'");
    expect(directives(devPolicy).get('script-src')).toContain("'unsafe-inline'");
    expect(directives(devPolicy).get('connect-src')).toContain('ws://localhost:1420');
  });
});
