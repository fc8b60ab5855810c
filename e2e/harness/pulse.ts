// A PulseAudio daemon of the test's own (no root system instance, no D-Bus, anonymous access on
// a socket in a temporary directory) whose null sinks stand in for output devices. The server
// plays into them through SDL's pulseaudio driver; record() reads what reaches a sink.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually } from './server';

export class FakePulse {
  readonly dir = mkdtempSync(join(tmpdir(), 'quillon-pulse-'));
  private proc: ChildProcess | null = null;
  private readonly recorders: ChildProcess[] = [];
  log = '';

  get socket(): string {
    return join(this.dir, 'native');
  }

  // What a player needs to reach this daemon through SDL.
  get playerEnv(): Record<string, string> {
    return { SDL_AUDIODRIVER: 'pulseaudio', PULSE_SERVER: `unix:${this.socket}` };
  }

  private get env(): Record<string, string> {
    return { PULSE_SERVER: `unix:${this.socket}`, PULSE_RUNTIME_PATH: this.dir, HOME: this.dir };
  }

  async start(): Promise<this> {
    this.proc = spawn(
      'pulseaudio',
      ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--log-target=stderr',
        '-L', `module-native-protocol-unix socket=${this.socket} auth-anonymous=1`,
        // SDL's pulseaudio driver crashes on a daemon without a default sink: the speakers are
        // there from the start.
        '-L', 'module-null-sink sink_name=speakers sink_properties=device.description=Speakers'],
      { env: { PATH: '/usr/bin:/bin', ...this.env }, stdio: ['ignore', 'ignore', 'pipe'] },
    );
    this.proc.stderr!.setEncoding('utf8');
    this.proc.stderr!.on('data', (d: string) => (this.log += d));
    await eventually(() => (existsSync(this.socket) && this.pactl('info').status === 0 ? true : undefined), `pulseaudio: ${this.log}`);
    return this;
  }

  pactl(...args: string[]) {
    return spawnSync('pactl', args, { env: { PATH: '/usr/bin:/bin', ...this.env }, encoding: 'utf8' });
  }

  // A null sink shown to players under the description.
  addSink(name: string, description: string): void {
    const r = this.pactl('load-module', 'module-null-sink', `sink_name=${name}`, `sink_properties='device.description="${description}"'`);
    if (r.status !== 0) throw new Error(`pactl load-module: ${r.stderr}`);
  }

  // Records the sink's monitor as 16-bit mono samples; loud() tells whether any sample so far
  // stands clearly above silence.
  record(sink: string): { loud: () => boolean } {
    const p = spawn('parec', [`--device=${sink}.monitor`, '--raw', '--format=s16le', '--channels=1', '--rate=8000'], {
      env: { PATH: '/usr/bin:/bin', ...this.env },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    this.recorders.push(p);
    let loud = false;
    p.stdout!.on('data', (b: Buffer) => {
      for (let i = 0; !loud && i + 1 < b.length; i += 2) if (Math.abs(b.readInt16LE(i)) > 1000) loud = true;
    });
    return { loud: () => loud };
  }

  async stop(): Promise<void> {
    for (const r of this.recorders) r.kill();
    const p = this.proc;
    this.proc = null;
    if (p && p.exitCode === null) {
      const ended = new Promise((r) => p.once('exit', r));
      p.kill();
      await ended;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
