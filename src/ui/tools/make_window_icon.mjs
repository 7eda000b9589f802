// Draws the 16 x 16 window icon (the product mark on the accent gradient) and writes it as a PNG.
// Run once by hand when the artwork changes: node src/ui/tools/make_window_icon.mjs <out.png>
import { writeFileSync } from 'node:fs';
import { encodePng } from './png.mjs';

const SIZE = 16;
const SAMPLES = 6;
const from = [0xd9, 0xa8, 0x38];
const to = [0xff, 0xd7, 0x6b];
const ink = [0x15, 0x0d, 0x07];

function insideRoundedSquare(x, y) {
    const r = 4.5;
    const cx = Math.min(Math.max(x, r), SIZE - r);
    const cy = Math.min(Math.max(y, r), SIZE - r);
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function distanceToSegment(x, y, ax, ay, bx, by) {
    const t = Math.max(0, Math.min(1, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)));
    return Math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay)));
}

function onMark(x, y) {
    const a = Math.hypot(x - 5.6, y - 5.6);
    const b = Math.hypot(x - 10.4, y - 10.4);
    return a <= 2.5 || Math.abs(b - 1.9) <= 0.7 || distanceToSegment(x, y, 7.4, 7.4, 8.9, 8.9) <= 0.7;
}

const rgba = new Uint8Array(SIZE * SIZE * 4);
for (let py = 0; py < SIZE; py++) {
    for (let px = 0; px < SIZE; px++) {
        let cover = 0;
        let markCover = 0;
        for (let sy = 0; sy < SAMPLES; sy++) {
            for (let sx = 0; sx < SAMPLES; sx++) {
                const x = px + (sx + 0.5) / SAMPLES;
                const y = py + (sy + 0.5) / SAMPLES;
                if (!insideRoundedSquare(x, y)) continue;
                cover++;
                if (onMark(x, y)) markCover++;
            }
        }
        const n = SAMPLES * SAMPLES;
        const t = (px + py) / (2 * (SIZE - 1));
        const base = from.map((c, i) => c + (to[i] - c) * t);
        const m = cover ? markCover / cover : 0;
        const o = (py * SIZE + px) * 4;
        for (let i = 0; i < 3; i++) rgba[o + i] = Math.round(base[i] * (1 - m) + ink[i] * m);
        rgba[o + 3] = Math.round((255 * cover) / n);
    }
}

const out = process.argv[2];
if (!out) {
    console.error('usage: make_window_icon.mjs <out.png>');
    process.exit(2);
}
writeFileSync(out, encodePng(SIZE, SIZE, rgba));
