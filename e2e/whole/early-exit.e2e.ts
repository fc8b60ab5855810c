// The real program whose server ends at once, before its hand-shake (a settings folder it cannot
// use, say): the loading view, then the window's pill, say so with the last line the server
// wrote, masked, and neither the account chip nor the home page's account row claims a sign-in state while no server has
// answered. The program is a copy of the built one in a folder of its own, with a stand-in server
// beside it (a shell script that writes one line to standard error and exits 1).
import { chmodSync, copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { FakeModel, FakeSpeech } from '../harness/fakes';
import { Program, programBinary } from './program';
import { FixtureConsoles } from './fixtures';

const shots = process.env.QUILLON_WHOLE_SHOTS ?? join(process.cwd(), '..', 'build', 'whole-shots');

const dir = mkdtempSync(join(tmpdir(), 'quillon-early-exit-'));
copyFileSync(programBinary(), join(dir, 'quillon'));
chmodSync(join(dir, 'quillon'), 0o755);
writeFileSync(
  join(dir, 'quillon-server'),
  `#!/bin/sh
echo '12:00:00.000001 files: open-files limit 1024' >&2
echo '12:00:00.000002 config: read https://cloud.example.com/v1/settings?token=abc with sk-abcdefghijkl: 权限不够' >&2
echo '' >&2
exit 1
`,
);
chmodSync(join(dir, 'quillon-server'), 0o755);
process.env.QUILLON_DESKTOP_BIN = join(dir, 'quillon');

const program = new Program({ cloudUrl: 'http://127.0.0.1:9', model: new FakeModel(), speech: new FakeSpeech(), consoles: new FixtureConsoles(), gapMs: 80 });

afterAll(() => {
  program.page?.close();
  program.kill();
  program.remove();
  rmSync(dir, { recursive: true, force: true });
});

describe('a server that ends before its hand-shake', () => {
  it('the pill says why, and the account claims no sign-in state', async () => {
    program.start();
    const page = await program.attach(1);
    const why = '本地服务启动后立即退出: config: read cloud.example.com with [已隐藏]: 权限不够';
    // While the page looks for the server, the loading view says why from the first answer.
    await page.waitFor(`document.querySelector('[role="alert"]')?.textContent === ${JSON.stringify(why)} && document.body.textContent.includes('加载中…')`, 'the reason under the loading text');
    await program.shot(shots, 'early-exit-loading');
    // The page gives up waiting for a server after its 40 tries (about 20 s) and shows the frame.
    await page.waitFor(`document.querySelector('[data-testid="live-pill"]')?.textContent === ${JSON.stringify(why)}`, 'the pill with the reason', 60_000);
    await page.shown('HomePage');
    await page.waitFor(`document.querySelector('[data-row="云端账号"]')?.textContent === '云端账号读取失败'`, "the account row unread");
    expect(await page.eval(`document.querySelector('.qn-iconbtn--me')?.getAttribute('aria-label')`)).toBe('账号');
    await page.click('button', '账号');
    await page.waitFor(`document.querySelector('[aria-label="账号菜单"]') !== null`, 'the account menu');
    expect(await page.eval(`document.querySelector('[aria-label="账号菜单"]').textContent`)).toBe('设置退出登录');
    await program.shot(shots, 'early-exit');
    expect(program.count('[sidecar] terminated: exit code 1, signal none')).toBeGreaterThan(0);
  });
});
