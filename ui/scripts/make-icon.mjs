// Draws the page icon: a black rounded square with an amber "N" and four small
// bars beside the letter's foot. Run with node; writes public/nuvor-icon.png.

import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 1024;
const AMBER = [0xff, 0x95, 0x00];
const RADIUS = 190;
const SAMPLES = 3;

const BASELINE = 770;
const TOP = 254;
const stems = [
  [214, TOP, 308, BASELINE],
  [470, TOP, 564, BASELINE],
];
// The diagonal of the N, as a quadrilateral from the top of the left stem to the foot of the right one.
const diagonal = [
  [214, TOP],
  [318, TOP],
  [564, BASELINE],
  [460, BASELINE],
];
const bars = [
  [612, 150],
  [676, 250],
  [740, 190],
  [804, 330],
].map(([x, h]) => [x, BASELINE - h, x + 42, BASELINE]);

function insideRoundedSquare(x, y) {
  const cx = Math.min(Math.max(x, RADIUS), SIZE - RADIUS);
  const cy = Math.min(Math.max(y, RADIUS), SIZE - RADIUS);
  return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2;
}

function insidePolygon(points, x, y) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

const inRect = ([x0, y0, x1, y1], x, y) => x >= x0 && x < x1 && y >= y0 && y < y1;
const amberAt = (x, y) =>
  stems.some((r) => inRect(r, x, y)) ||
  bars.some((r) => inRect(r, x, y)) ||
  insidePolygon(diagonal, x, y);

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y += 1) {
  const row = y * (SIZE * 4 + 1);
  raw[row] = 0;
  for (let x = 0; x < SIZE; x += 1) {
    let cover = 0;
    let amber = 0;
    for (let sy = 0; sy < SAMPLES; sy += 1) {
      for (let sx = 0; sx < SAMPLES; sx += 1) {
        const px = x + (sx + 0.5) / SAMPLES;
        const py = y + (sy + 0.5) / SAMPLES;
        if (!insideRoundedSquare(px, py)) continue;
        cover += 1;
        if (amberAt(px, py)) amber += 1;
      }
    }
    const n = SAMPLES * SAMPLES;
    const mix = cover ? amber / cover : 0;
    const at = row + 1 + x * 4;
    raw[at] = Math.round(AMBER[0] * mix);
    raw[at + 1] = Math.round(AMBER[1] * mix);
    raw[at + 2] = Math.round(AMBER[2] * mix);
    raw[at + 3] = Math.round((255 * cover) / n);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header[8] = 8; // bit depth
header[9] = 6; // RGBA
header[10] = 0;
header[11] = 0;
header[12] = 0; // not interlaced
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/nuvor-icon.png', import.meta.url), png);
console.log(`nuvor-icon.png: ${png.length} bytes`);
