// Draws the host portraits (36 at 820 × 1457) and the six avatars (240 × 240) into
// public/portraits: the SVG of figures.mjs rasterised by Debian's Chromium on a transparent
// ground. Run from web/: node scripts/portraits/draw.mjs
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { avatarSvg, figureSvg, H, W } from './figures.mjs';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'public', 'portraits');
mkdirSync(join(out, 'avatars'), { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'quillon-portraits-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: W, height: H },
  deviceScaleFactor: 1,
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const shoot = async (svg, width, height, file) => {
    await page.setViewportSize({ width, height });
    await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">${svg}</body></html>`);
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } });
    writeFileSync(file, png);
  };
  for (let type = 1; type <= 6; type++) {
    for (let look = 1; look <= 6; look++) await shoot(figureSvg(type, look), W, H, join(out, `${type}-${look}.png`));
    await shoot(avatarSvg(type), 240, 240, join(out, 'avatars', `${type}-1.png`));
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
