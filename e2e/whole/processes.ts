// The processes under /proc a harness looks at: a process's children and all below it, its name,
// command line, environment, whether it still runs and the CPU time it took, and, under a copy of
// the program, its server and its web engine's renderers.
import { readdirSync, readFileSync } from 'node:fs';

export function childrenOf(pid: number): number[] {
  const out: number[] = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    }
  } catch {
    // gone
  }
  return out;
}

export function descendantsOf(pid: number): number[] {
  const out: number[] = [];
  for (const c of childrenOf(pid)) out.push(c, ...descendantsOf(c));
  return out;
}

export function comm(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

export function cmdline(pid: number): string[] {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

// The environment pid was started with; empty once it is gone (or for another user's process).
export function environ(pid: number): string[] {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

export function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// User and system time of pid and of its children it has waited for, in seconds.
export function cpuSeconds(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / 100;
  } catch {
    return 0;
  }
}

export function serverOf(pid: number): number {
  return childrenOf(pid).find((c) => comm(c) === 'quillon-server') ?? 0;
}

// The web engine's renderer processes under pid: with the engine's sandbox its zygotes are its
// children and each renderer is forked from a zygote, keeping the zygote's command line; without
// it (as root) the program starts no zygotes, and its renderers are its own children.
export function renderersOf(pid: number): number[] {
  return childrenOf(pid)
    .flatMap((c) => (cmdline(c).includes('--type=zygote') ? childrenOf(c) : cmdline(c).includes('--type=renderer') ? [c] : []))
    .filter((r) => comm(r).startsWith('QtWebEngine'));
}
