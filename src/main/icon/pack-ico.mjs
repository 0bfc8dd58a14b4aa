#!/usr/bin/env node
// Packs PNG images into one Windows .ico file: pack-ico.mjs OUT.ico A.png B.png ...
// Each image is stored as PNG (Windows Vista and later read PNG entries of any
// size); the directory records its size and 32 bits per pixel, since the PNGs
// rsvg-convert writes are RGBA.
import { readFileSync, writeFileSync } from 'node:fs';

const [out, ...inputs] = process.argv.slice(2);
if (!out || inputs.length === 0) {
  console.error('usage: pack-ico.mjs OUT.ico IMAGE.png...');
  process.exit(2);
}

const images = inputs.map((path) => {
  const data = readFileSync(path);
  if (data.readUInt32BE(0) !== 0x89504e47 || data.toString('ascii', 12, 16) !== 'IHDR') {
    throw new Error(`${path} is not a PNG file`);
  }
  const width = data.readUInt32BE(16);
  const height = data.readUInt32BE(20);
  const colourType = data[25];
  if (width > 256 || height > 256) throw new Error(`${path}: ${width}x${height} is larger than 256`);
  if (colourType !== 6) throw new Error(`${path}: not RGBA (colour type ${colourType})`);
  return { data, width, height };
});

const header = Buffer.alloc(6 + 16 * images.length);
header.writeUInt16LE(0, 0); // reserved
header.writeUInt16LE(1, 2); // 1: icon
header.writeUInt16LE(images.length, 4);
let offset = header.length;
images.forEach((image, i) => {
  const entry = 6 + 16 * i;
  header[entry] = image.width === 256 ? 0 : image.width; // 0 stands for 256
  header[entry + 1] = image.height === 256 ? 0 : image.height;
  header[entry + 2] = 0; // no palette
  header[entry + 3] = 0;
  header.writeUInt16LE(1, entry + 4); // planes
  header.writeUInt16LE(32, entry + 6); // bits per pixel
  header.writeUInt32LE(image.data.length, entry + 8);
  header.writeUInt32LE(offset, entry + 12);
  offset += image.data.length;
});
writeFileSync(out, Buffer.concat([header, ...images.map((image) => image.data)]));
