#!/usr/bin/env node
// Prepares the page's static files in generated/ (Vite copies them into dist/):
//  - fonts: the Anek Bangla faces from the npm font packages, unpacked from
//    woff2 to the .ttf names the style sheet uses, with their licence;
//  - images: the SVG sources in art/, with every <text> turned into outlines
//    (the page's images cannot load web fonts), rasterised to PNG where the
//    page asks for PNG.
// Needs woff2_decompress (Debian "woff2") and rsvg-convert ("librsvg2-bin").

import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import opentype from 'opentype.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, 'generated');
const art = join(root, 'art');
const modules = join(root, 'node_modules');

// Source file in art/, output path under generated/, pixel width for PNGs
// (about twice the drawn size so the images stay sharp on high-density screens).
const images = [
  ['icon_close.svg', 'imgs/icon_close.png', 28],
  ['logo_tervane.svg', 'imgs/logo_tervane.svg'],
  ['icon_btn_tervane.svg', 'imgs/icon/icon_btn_tervane.png', 54],
  ['icon_btn_menu.svg', 'imgs/icon/icon_btn_menu.png', 42],
  ['tile_body_mp.svg', 'imgs/btn/btn_platform_guitar_body.png', 333],
  ['tile_body_xb.svg', 'imgs/btn/btn_platform_guitar_body_xb.png', 333],
  ['tile_body_ps.svg', 'imgs/btn/btn_platform_guitar_body_ps.png', 333],
  ['tile_dongle_mp.svg', 'imgs/btn/btn_platform_guitar_dongle.png', 333],
  ['tile_dongle_xb.svg', 'imgs/btn/btn_platform_guitar_dongle_xb.png', 333],
  ['tile_dongle_ps.svg', 'imgs/btn/btn_platform_guitar_dongle_ps.png', 333],
  ['banner_body_mp.svg', 'imgs/banner/guitar_body.png', 1280],
  ['banner_body_xb.svg', 'imgs/banner/guitar_body_xb.png', 1280],
  ['banner_body_ps.svg', 'imgs/banner/guitar_body_ps.png', 1200],
  ['banner_dongle.svg', 'imgs/banner/guitar_dongle.png', 432],
  ['banner_fret.svg', 'imgs/banner/guitar_fret.png', 1600],
  ['btn_update.svg', 'imgs/btn/btn_update.svg'],
  ['btn_fret_neck_update.svg', 'imgs/btn/btn_fret_neck_update.svg'],
  ['btn_watch_tutorial.svg', 'imgs/btn/btn_guitar_neck_watch_tutorial.png', 216],
  ['text_close.svg', 'imgs/text/text_btn_close.svg'],
  ['text_do_not_disconnect.svg', 'imgs/text/text_do_not_disconnecet.svg'],
  ['text_update_failed.svg', 'imgs/text/text_update_failed.svg'],
];

function requireTool(name, pkg) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
  } catch {
    console.error(`build-assets: ${name} not found; install the Debian package "${pkg}"`);
    process.exit(1);
  }
}

function buildFonts(work) {
  const fonts = join(out, 'fonts');
  mkdirSync(fonts, { recursive: true });
  const faces = [
    [join(modules, '@fontsource-variable/anek-bangla/files/anek-bangla-latin-wdth-normal.woff2'), 'AnekBangla-VariableFont_wdth_wght.ttf'],
    [join(modules, '@fontsource/anek-bangla/files/anek-bangla-latin-700-normal.woff2'), 'AnekBangla-Bold.ttf'],
  ];
  for (const [source, name] of faces) {
    const packed = join(work, name.replace(/\.ttf$/, '.woff2'));
    copyFileSync(source, packed);
    execFileSync('woff2_decompress', [packed], { stdio: 'ignore' });
    copyFileSync(packed.replace(/\.woff2$/, '.ttf'), join(fonts, name));
  }
  copyFileSync(join(modules, '@fontsource-variable/anek-bangla/LICENSE'), join(fonts, 'OFL.txt'));
}

// Static instances for outlining text in artwork, by weight.
const faceCache = new Map();
function face(weight) {
  const w = Math.min(800, Math.max(100, Math.round(weight / 100) * 100));
  if (!faceCache.has(w)) {
    const data = readFileSync(join(modules, `@fontsource/anek-bangla/files/anek-bangla-latin-${w}-normal.woff`));
    faceCache.set(w, opentype.parse(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength)));
  }
  return faceCache.get(w);
}

function attributes(text) {
  const map = new Map();
  for (const [, key, value] of text.matchAll(/([\w:-]+)="([^"]*)"/g)) map.set(key, value);
  return map;
}

function unescape(text) {
  return text.replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"');
}

// Turns <text x y font-size font-weight text-anchor letter-spacing data-fit>
// into a path. data-fit is the widest the line may be; larger text shrinks.
function outlineText(attrText, content) {
  const attrs = attributes(attrText);
  const font = face(Number(attrs.get('font-weight') ?? 400));
  const text = unescape(content.trim());
  let size = Number(attrs.get('font-size') ?? 16);
  const spacingEm = Number(attrs.get('letter-spacing') ?? 0) / size || 0;
  const measure = (s) => font.getAdvanceWidth(text, s, { kerning: true }) + spacingEm * s * (text.length - 1);
  const fit = attrs.get('data-fit');
  if (fit && measure(size) > Number(fit)) size *= Number(fit) / measure(size);
  const width = measure(size);
  let x = Number(attrs.get('x') ?? 0);
  const y = Number(attrs.get('y') ?? 0);
  const anchor = attrs.get('text-anchor');
  if (anchor === 'middle') x -= width / 2;
  else if (anchor === 'end') x -= width;
  const glyphs = font.stringToGlyphs(text);
  const scale = size / font.unitsPerEm;
  let d = '';
  glyphs.forEach((glyph, i) => {
    d += glyph.getPath(x, y, size).toPathData(2);
    x += glyph.advanceWidth * scale + spacingEm * size;
    if (i + 1 < glyphs.length) x += font.getKerningValue(glyph, glyphs[i + 1]) * scale;
  });
  const kept = [];
  for (const key of ['fill', 'opacity', 'fill-opacity', 'transform', 'style', 'filter']) {
    if (attrs.has(key)) kept.push(`${key}="${attrs.get(key)}"`);
  }
  return `<path d="${d}" ${kept.join(' ')}/>`;
}

function prepareSvg(file) {
  let svg = readFileSync(join(art, file), 'utf8');
  // <!--#include parts/name.svg--> pulls in shared drawing parts (defs).
  svg = svg.replace(/<!--#include ([\w./-]+)-->/g, (_, part) => readFileSync(join(art, part), 'utf8'));
  return svg.replace(/<text([^>]*)>([^<]*)<\/text>/g, (_, attrs, content) => outlineText(attrs, content));
}

function buildImages(work, only) {
  for (const [source, target, width] of images) {
    if (only && !source.includes(only)) continue;
    const destination = join(out, target);
    mkdirSync(dirname(destination), { recursive: true });
    const svg = prepareSvg(source);
    if (target.endsWith('.svg')) {
      writeFileSync(destination, svg);
      continue;
    }
    const staged = join(work, source);
    writeFileSync(staged, svg);
    execFileSync('rsvg-convert', ['--width', String(width), '--keep-aspect-ratio', '--output', destination, staged]);
  }
}

// `--only=word` redraws just the images whose source name contains the word,
// for working on the artwork.
const only = process.argv.find((arg) => arg.startsWith('--only='))?.slice('--only='.length);
requireTool('woff2_decompress', 'woff2');
requireTool('rsvg-convert', 'librsvg2-bin');
if (!only) rmSync(out, { recursive: true, force: true });
const work = mkdtempSync(join(tmpdir(), 'tervane-assets-'));
try {
  if (!only) buildFonts(work);
  buildImages(work, only);
} finally {
  rmSync(work, { recursive: true, force: true });
}
console.log(`build-assets: ${images.length} images and 2 fonts in ${out}`);
