#!/usr/bin/env node
// The floors of the web UI (web/src), as scripts/check-layers.sh keeps the desktop program's:
// each folder stands on a floor, and a file imports modules of its own folder and of folders on
// lower floors only, never of a folder beside it on its floor or above it. So the import graph of
// the folders has no circle and nothing in it runs back up.
//
// The shared modules stand apart from the features, below them: a feature builds on them, they
// know of no feature. The live store tells what happens in a room (its fields, its events, its
// tells) and the features that follow a broadcast (the alerts, the account's balance) listen,
// subscribed where the application is put together (shell/AppRoot.tsx).
//
// Two more rules:
//   - a folder named in `faced` is imported from another folder only through its index.ts, its
//     public face (tests may reach past it: a mock replaces the very module a file imports);
//   - testing/ is what the tests share: only tests (*.test.ts, *.test.tsx) import it, and it may
//     import anything.
//
//   node scripts/check-web-layers.mjs        exit status 1 and one line per import that breaks a rule
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

// From the ground up; the folders of one floor side by side. A file at the top of web/src is
// named as it is (main.tsx).
const floors = [
  ['types'], //                                         the server's records, as types
  ['kit', 'desktop'], //                                the page's kit (theme, widgets, fields, the beat); the desktop program's bridge
  ['api'], //                                           the one door to the server
  ['live', 'sessions', 'tone', 'drive'], //             shared: the live store, the broadcast's record, the voice's tone, the drive
  ['account', 'buyin-view', 'comments', 'hosts', 'rooms', 'update'], // features whose parts other features show or read
  ['alerts', 'audio-setup', 'golive', 'materials', 'notices', 'products', 'settings', 'voices', 'wizard'], // features
  ['console', 'home'], //                               the pages that gather the parts of several features
  ['shell'], //                                         the frame, its routes, the application put together
  ['main.tsx'], //                                      the page's start
];
// Folders whose index.ts is their one face to the other folders.
const faced = ['tone', 'drive'];
// What only tests import.
const testsOnly = 'testing';

const src = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'web', 'src');
const floorOf = new Map();
floors.forEach((units, i) => units.forEach((u) => floorOf.set(u, i)));

const problems = [];
const arrows = new Set(); // "from → to" for each pair of folders with an import that runs up or beside

const top = readdirSync(src);
for (const unit of top) {
  if (unit === testsOnly || floorOf.has(unit)) continue;
  problems.push(`web/src/${unit}: ${statSync(join(src, unit)).isDirectory() ? 'a folder' : 'a file'} without a floor (give it one in scripts/check-web-layers.mjs)`);
}

const sources = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.(ts|tsx|mts|js|jsx|mjs)$/.test(name)) sources.push(path);
  }
};
walk(src);

// Every module a file names: static imports and re-exports (`… from '…'`), imports for their
// effect (`import '…'`), dynamic imports and import types (`import('…')`), and the test runner's
// mocks (`vi.mock('…')`, which stand for the module they replace).
const specifiers = /\bfrom\s*(['"])([^'"]+)\1|\bimport\s*(['"])([^'"]+)\3|\bimport\s*\(\s*(['"])([^'"]+)\5|\bvi\.(?:do)?mock\s*\(\s*(['"])([^'"]+)\7/g;

for (const file of sources) {
  const rel = relative(src, file).split(sep).join('/');
  const own = rel.includes('/') ? rel.slice(0, rel.indexOf('/')) : rel;
  const test = /\.test\.(ts|tsx)$/.test(rel) || own === testsOnly;
  const text = readFileSync(file, 'utf8');
  for (const m of text.matchAll(specifiers)) {
    const spec = (m[2] ?? m[4] ?? m[6] ?? m[8]).replace(/\?.*$/, '');
    if (!spec.startsWith('.')) continue; // a package
    const target = relative(src, resolve(dirname(file), spec)).split(sep).join('/');
    if (target === '' || target.startsWith('..')) continue; // outside web/src (the server's words, read raw)
    const unit = target.includes('/') ? target.slice(0, target.indexOf('/')) : target;
    if (unit === own) continue;
    const line = text.slice(0, m.index).split('\n').length;
    const at = `web/src/${rel}:${line}: imports ${spec}`;
    if (unit === testsOnly) {
      if (!test) problems.push(`${at}: only tests import ${testsOnly}/`);
      continue;
    }
    if (own === testsOnly) continue;
    if (!floorOf.has(unit)) continue; // reported above, as a folder without a floor
    if (floorOf.get(unit) > floorOf.get(own)) {
      problems.push(`${at}: ${unit}/ stands above ${own}/`);
      arrows.add(`${own}/ → ${unit}/`);
    } else if (floorOf.get(unit) === floorOf.get(own)) {
      problems.push(`${at}: ${unit}/ stands beside ${own}/ on its floor`);
      arrows.add(`${own}/ → ${unit}/`);
    } else if (faced.includes(unit) && !test && target !== unit && target !== `${unit}/index`) {
      problems.push(`${at}: ${unit}/ is imported through its index.ts (../${unit}), not its files`);
    }
  }
}

if (problems.length > 0) {
  for (const p of problems) console.log(p);
  const imports = problems.filter((p) => p.includes(': imports ')).length;
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  console.log(
    `web/src: ${plural(imports, 'import')} off the floors; ${plural(arrows.size, 'arrow')} between folders running up or beside` +
      (arrows.size ? ': ' + [...arrows].sort().join(', ') : ''),
  );
  process.exit(1);
}
console.log(`web/src: every import of its ${sources.length} files stays on its floor or goes down`);
