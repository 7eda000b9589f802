// The little PNG reading and writing that the page build needs: 8-bit RGBA, not interlaced.
import { deflateSync, inflateSync } from 'node:zlib';

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c >>> 0;
    }
    return table;
})();

function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
}

export function encodePng(width, height, rgba) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8; // bit depth
    header[9] = 6; // RGBA
    const stride = width * 4;
    const raw = Buffer.alloc((stride + 1) * height);
    for (let y = 0; y < height; y++) {
        raw[y * (stride + 1)] = 0; // no filter
        Buffer.from(rgba.buffer, rgba.byteOffset + y * stride, stride).copy(raw, y * (stride + 1) + 1);
    }
    return Buffer.concat([SIGNATURE, chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function paeth(a, b, c) {
    const p = a + b - c;
    const pa = Math.abs(p - a);
    const pb = Math.abs(p - b);
    const pc = Math.abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Decodes an 8-bit RGBA, non-interlaced PNG into {width, height, rgba}; throws on anything else.
export function decodePng(file) {
    if (!file.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG file');
    let offset = 8;
    let header = null;
    const idat = [];
    while (offset < file.length) {
        const length = file.readUInt32BE(offset);
        const type = file.toString('latin1', offset + 4, offset + 8);
        const data = file.subarray(offset + 8, offset + 8 + length);
        if (crc32(file.subarray(offset + 4, offset + 8 + length)) !== file.readUInt32BE(offset + 8 + length))
            throw new Error(`PNG chunk ${type}: bad CRC`);
        if (type === 'IHDR') header = data;
        else if (type === 'IDAT') idat.push(data);
        else if (type === 'IEND') break;
        offset += 12 + length;
    }
    if (!header) throw new Error('PNG without IHDR');
    const width = header.readUInt32BE(0);
    const height = header.readUInt32BE(4);
    if (header[8] !== 8 || header[9] !== 6 || header[12] !== 0)
        throw new Error('only 8-bit RGBA PNGs without interlacing are supported');
    const raw = inflateSync(Buffer.concat(idat));
    const stride = width * 4;
    if (raw.length !== (stride + 1) * height) throw new Error('PNG image data has the wrong length');
    const rgba = new Uint8Array(stride * height);
    for (let y = 0; y < height; y++) {
        const filter = raw[y * (stride + 1)];
        for (let x = 0; x < stride; x++) {
            const v = raw[y * (stride + 1) + 1 + x];
            const a = x >= 4 ? rgba[y * stride + x - 4] : 0;
            const b = y > 0 ? rgba[(y - 1) * stride + x] : 0;
            const c = x >= 4 && y > 0 ? rgba[(y - 1) * stride + x - 4] : 0;
            let out;
            if (filter === 0) out = v;
            else if (filter === 1) out = v + a;
            else if (filter === 2) out = v + b;
            else if (filter === 3) out = v + ((a + b) >> 1);
            else if (filter === 4) out = v + paeth(a, b, c);
            else throw new Error(`PNG filter ${filter} is unknown`);
            rgba[y * stride + x] = out & 0xff;
        }
    }
    return { width, height, rgba };
}
