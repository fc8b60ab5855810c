// The soak's plot: memory of every process over the live time (RSS less file pages), each
// process a line (a new pid of the same label a new line of its colour), the fault windows as
// coloured bands with their names, the kills of the server and of the desktop program as lines.
import type { Window } from './soak-plan';

export interface PlotSample {
  t: number; // s since live
  procs: Record<string, { pid: number; own: number }>;
}

export interface PlotMark {
  kind: Window['kind'];
  from: number; // s since live
  to: number;
  capped?: boolean;
}

const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#e377c2', '#17becf', '#7f7f7f', '#bcbd22'];
export const bandColours: Record<string, string> = {
  tts: '#fde0c5',
  model: '#e5d8f0',
  cloud: '#d6e9f8',
  device: '#f8d0d0',
  flood: '#d8f0d8',
  diskConfig: '#f0ead0',
  diskData: '#e8e8c8',
  pause: '#e0e0e0',
  cap: '#f6c8c8',
};
export const bandNames: Record<string, string> = {
  tts: 'speech 500, then slow',
  model: 'model failing',
  cloud: 'cloud unreachable',
  device: 'audio device lost',
  flood: 'comment flood',
  diskConfig: 'config disk full',
  diskData: 'data disk full',
  pause: 'paused',
  cap: 'resume refused (cap)',
};
const esc = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');

export function plot(samples: PlotSample[], marks: PlotMark[]): string {
  const labels = [...new Set(samples.flatMap((s) => Object.keys(s.procs)))];
  const w = 1100;
  const h = 520;
  const m = { l: 60, r: 250, t: 46, b: 45 };
  const tMax = Math.max(60, ...samples.map((s) => s.t), ...marks.map((k) => k.to));
  const yMax = Math.max(50, ...samples.flatMap((s) => Object.values(s.procs).map((p) => p.own))) * 1.08;
  const x = (t: number) => m.l + (t / tMax) * (w - m.l - m.r);
  const y = (v: number) => h - m.b - (v / yMax) * (h - m.t - m.b);
  const out: string[] = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" font-family="sans-serif" font-size="12">`,
    `<rect width="${w}" height="${h}" fill="#fff"/>`,
    `<text x="${m.l}" y="18" font-size="14">quillon soak: memory per process, RSS less file pages (MiB), over live time (min), fault windows shaded</text>`,
  ];
  const bands = marks.filter((k) => k.kind !== 'kill' && k.kind !== 'desktop' && k.kind !== 'start');
  for (const b of bands) {
    const c = bandColours[b.kind] ?? '#eee';
    out.push(`<rect x="${x(b.from).toFixed(1)}" y="${m.t}" width="${Math.max(1.5, x(b.to) - x(b.from)).toFixed(1)}" height="${h - m.t - m.b}" fill="${c}"/>`);
  }
  for (const k of marks.filter((k) => k.kind === 'kill' || k.kind === 'desktop')) {
    const colour = k.kind === 'kill' ? '#d00' : '#06c';
    out.push(`<line x1="${x(k.from).toFixed(1)}" x2="${x(k.from).toFixed(1)}" y1="${m.t}" y2="${h - m.b}" stroke="${colour}" stroke-dasharray="${k.capped ? '1 2' : '4 3'}"/>`);
  }
  const yStep = yMax > 400 ? 100 : yMax > 200 ? 50 : 25;
  for (let v = 0; v <= yMax; v += yStep) {
    out.push(`<line x1="${m.l}" x2="${w - m.r}" y1="${y(v).toFixed(1)}" y2="${y(v).toFixed(1)}" stroke="#0001"/>`);
    out.push(`<text x="${m.l - 6}" y="${(y(v) + 4).toFixed(1)}" text-anchor="end">${v}</text>`);
  }
  const minutes = tMax / 60;
  const tStep = minutes > 240 ? 60 : minutes > 60 ? 15 : minutes > 20 ? 5 : 1;
  for (let mm = 0; mm <= minutes; mm += tStep) out.push(`<text x="${x(mm * 60).toFixed(1)}" y="${h - m.b + 16}" text-anchor="middle">${mm}</text>`);
  out.push(`<line x1="${m.l}" x2="${w - m.r}" y1="${h - m.b}" y2="${h - m.b}" stroke="#000"/><line x1="${m.l}" x2="${m.l}" y1="${m.t}" y2="${h - m.b}" stroke="#000"/>`);
  labels.forEach((label, i) => {
    const c = colours[i % colours.length]!;
    const byPid = new Map<number, string[]>();
    for (const s of samples) {
      const p = s.procs[label];
      if (p) byPid.set(p.pid, [...(byPid.get(p.pid) ?? []), `${x(s.t).toFixed(1)},${y(p.own).toFixed(1)}`]);
    }
    for (const pts of byPid.values()) out.push(`<polyline fill="none" stroke="${c}" stroke-width="1.6" points="${pts.join(' ')}"/>`);
    out.push(`<rect x="${w - m.r + 12}" y="${m.t + i * 18}" width="12" height="3" fill="${c}"/><text x="${w - m.r + 30}" y="${m.t + i * 18 + 5}">${esc(label)}</text>`);
  });
  let row = labels.length + 1;
  const legend = (draw: string, text: string) => {
    out.push(draw.replace(/\$Y/g, String(m.t + row * 18)));
    out.push(`<text x="${w - m.r + 30}" y="${m.t + row * 18 + 5}">${esc(text)}</text>`);
    row++;
  };
  legend(`<line x1="${w - m.r + 12}" x2="${w - m.r + 24}" y1="$Y" y2="$Y" stroke="#d00" stroke-dasharray="4 3"/>`, 'server killed');
  legend(`<line x1="${w - m.r + 12}" x2="${w - m.r + 24}" y1="$Y" y2="$Y" stroke="#06c" stroke-dasharray="4 3"/>`, 'desktop program killed');
  legend(`<line x1="${w - m.r + 12}" x2="${w - m.r + 24}" y1="$Y" y2="$Y" stroke="#d00" stroke-dasharray="1 2"/>`, 'kill past the resume cap');
  for (const kind of Object.keys(bandNames)) {
    if (!bands.some((b) => b.kind === kind)) continue;
    legend(`<rect x="${w - m.r + 12}" y="${'$Y'}" width="12" height="10" fill="${bandColours[kind]}" transform="translate(0,-4)"/>`, bandNames[kind]!);
  }
  // The kinds' initials over their bands, for a reader without colours.
  for (const b of bands) out.push(`<text x="${x(b.from).toFixed(1)}" y="${m.t - 4}" font-size="9" fill="#555">${esc(short[b.kind] ?? '')}</text>`);
  out.push('</svg>');
  return out.join('\n');
}

const short: Record<string, string> = { tts: 'S', model: 'M', cloud: 'C', device: 'D', flood: 'F', diskConfig: 'K', diskData: 'L', pause: 'P', cap: 'X' };
