// The harness follows and ends only the copies of the program it started itself: another run of
// the harness on the same build, or an operator's own copy of it, is neither taken for the copy
// to follow nor killed. The program here is `sleep` copied under the program's name (cheap, and
// the same executable for every copy, as a shared build is); a copy the harness started is one
// started with its environment and left to the system, as the program's relaunch after a sign-in
// leaves the new copy (no child of the harness's first).
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdtempSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { FakeModel, FakeSpeech } from '../harness/fakes';
import { Program } from './program';
import { FixtureConsoles } from './fixtures';
import { alive } from './processes';
import { until } from './wait';

const dir = mkdtempSync(join(tmpdir(), 'quillon-copies-'));
const bin = join(dir, 'quillon');
copyFileSync('/bin/sleep', bin);
chmodSync(bin, 0o755);
process.env.QUILLON_DESKTOP_BIN = bin;

const started: number[] = [];
const programs: Program[] = [];

afterAll(() => {
  for (const pid of started) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
  for (const p of programs) p.remove();
  rmSync(dir, { recursive: true, force: true });
});

const running = (pid: number) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === bin;
  } catch {
    return false;
  }
};

// A copy of the program with env, started through a shell that leaves it behind.
async function leftBehind(env: NodeJS.ProcessEnv): Promise<number> {
  const r = spawnSync('/bin/sh', ['-c', '"$0" 600 </dev/null >/dev/null 2>&1 & echo $!', bin], { env, encoding: 'utf8' });
  const pid = Number(r.stdout.trim());
  started.push(pid);
  await until(() => running(pid), `copy ${pid} running`);
  return pid;
}

const harness = () => {
  const p = new Program({ cloudUrl: 'http://127.0.0.1:9', model: new FakeModel(), speech: new FakeSpeech(), consoles: new FixtureConsoles(), gapMs: 80 });
  programs.push(p);
  return p;
};

describe("the harness's own copies", () => {
  it('a copy of the same executable the harness did not start is neither followed nor killed', async () => {
    const foreign = spawn(bin, ['600'], { stdio: 'ignore' }).pid!;
    started.push(foreign);
    await until(() => running(foreign), 'the foreign copy running');
    const [a, b] = [harness(), harness()];
    const ownA = await leftBehind(a.env());
    const ownB = await leftBehind(b.env());

    // What signIn waits for: one copy, the harness's own.
    expect.soft(a.copies()).toEqual([ownA]);
    expect.soft(b.copies()).toEqual([ownB]);

    a.kill();
    await until(() => !alive(ownA), "the harness's copy ended");
    expect(alive(foreign)).toBe(true);
    expect(alive(ownB)).toBe(true);
  });
});
