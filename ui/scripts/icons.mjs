// Renders the one logo into every packaged PNG size and the bundle icons,
// with Debian's rsvg-convert, png2icns and icotool. Usage: node scripts/icons.mjs <outDir>
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(ui, process.argv[2] ?? 'dist');
const logo = join(ui, 'logo.svg');
const LOGO_SIZES = [20, 29, 40, 50, 57, 58, 60, 72, 76, 80, 87, 100, 114, 120, 144, 152, 167, 180, 1024];

function render(size, file) {
  execFileSync('rsvg-convert', ['--width', String(size), '--height', String(size), '--format', 'png', '--output', file, logo]);
  checkRgba(file, size);
}

// Square, 8 bits per channel, colour type 6 (RGBA): read straight from the IHDR chunk.
function checkRgba(file, size) {
  const b = readFileSync(file);
  const w = b.readUInt32BE(16), h = b.readUInt32BE(20), depth = b[24], colour = b[25];
  if (b.toString('latin1', 12, 16) !== 'IHDR' || w !== size || h !== size || depth !== 8 || colour !== 6) {
    throw new Error(`${file}: ${w}x${h} depth ${depth} colour type ${colour}, want ${size}x${size} 8-bit RGBA`);
  }
}

mkdirSync(join(out, 'logo'), { recursive: true });
mkdirSync(join(out, 'icons'), { recursive: true });
for (const s of LOGO_SIZES) render(s, join(out, 'logo', `${s}.png`));
copyFileSync(logo, join(out, 'favicon.svg'));

const tmp = mkdtempSync(join(tmpdir(), 'tonvale-icons-'));
try {
  const at = (s) => join(tmp, `${s}.png`);
  for (const s of [16, 32, 48, 128, 256, 512]) render(s, at(s));
  copyFileSync(at(32), join(out, 'icons', '32x32.png'));
  copyFileSync(at(128), join(out, 'icons', '128x128.png'));
  copyFileSync(at(256), join(out, 'icons', '128x128@2x.png'));
  execFileSync('png2icns', [join(out, 'icons', 'icon.icns'), at(16), at(32), at(128), at(256), at(512)], { stdio: 'ignore' });
  execFileSync('icotool', ['--create', '--output', join(out, 'icons', 'icon.ico'), at(16), at(32), at(48), at(256)]);
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
console.log(`icons: ${LOGO_SIZES.length} logo sizes and 5 bundle icons in ${out}`);
