// Checks the built page against what the window serves: the document's elements in
// order, content-hashed assets that exist, and every packaged image.
// Usage: node scripts/check-dist.mjs [outDir]
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(ui, process.argv[2] ?? 'dist');
const html = readFileSync(join(out, 'index.html'), 'utf8');
const problems = [];

const expected = [
  /^<!doctype html>$/i,
  /^<html lang="en">$/,
  /^<head>$/,
  /^<meta charset="UTF-8" ?\/?>$/,
  /^<link rel="icon" type="image\/png" href="\/logo\/144\.png" ?\/?>$/,
  /^<link rel="apple-touch-icon" href="\/logo\/180\.png" ?\/?>$/,
  /^<meta name="viewport" content="width=device-width, initial-scale=1\.0" ?\/?>$/,
  /^<meta name="description" content="Secure Hardware Authentication Gateway for Klemora DSP Controllers\." ?\/?>$/,
  /^<title>Tonvale Suite — Klemora<\/title>$/,
  /^<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>$/,
  /^<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css" ?\/?>$/,
  /^<\/head>$/,
  /^<body>$/,
  /^<div id="root"><\/div>$/,
  /^<\/body>$/,
  /^<\/html>$/,
];
const lines = html.split('\n').map((l) => l.trim()).filter(Boolean);
if (lines.length !== expected.length) problems.push(`index.html has ${lines.length} lines, want ${expected.length}`);
expected.forEach((re, i) => {
  if (!re.test(lines[i] ?? '')) problems.push(`index.html line ${i + 1}: ${JSON.stringify(lines[i])} does not match ${re}`);
});
for (const m of html.matchAll(/(?:src|href)="(\/[^"]+)"/g)) {
  if (!existsSync(join(out, m[1]))) problems.push(`index.html names ${m[1]}, which is not in ${out}`);
}
for (const f of ['favicon.svg', 'icons.svg', 'icons/32x32.png', 'icons/128x128.png', 'icons/128x128@2x.png', 'icons/icon.icns', 'icons/icon.ico']) {
  if (!existsSync(join(out, f))) problems.push(`missing ${f}`);
}
// Every symbol the page asks for must be in the sprite.
const sprite = readFileSync(join(out, 'icons.svg'), 'utf8');
const bundle = readFileSync(join(out, html.match(/src="\/(assets\/[^"]+\.js)"/)?.[1] ?? 'missing.js'), 'utf8');
const names = new Set([...bundle.matchAll(/icon:"([a-z-]+)"|name:"([a-z-]+)"/g)].map((m) => m[1] ?? m[2]));
for (const n of names) if (!sprite.includes(`id="i-${n}"`)) problems.push(`icons.svg lacks i-${n}`);

if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`check-dist: ${out} is complete`);
