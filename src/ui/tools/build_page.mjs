// Builds the page compiled into the program: bundles the page folder's ES modules into one script
// and its style sheets (with the Manrope faces in front) into one sheet, gives both and the font
// files content-hashed names under /assets/, rewrites index.html to refer to them (with its icons
// drawn in), and writes
//   - the finished files into a folder (what the browser tests and a designer's server serve), and
//   - a C++ source holding every file Brotli-compressed, with a perfect-hash slot table, the mime
//     types and the window icon's RGBA pixels.
//
// node build_page.mjs --page <page folder> --fonts <@fontsource-variable/manrope folder>
//                     --icon <16x16 RGBA PNG> --out-dir <folder> --out-cpp <file.cpp>
//                     [--maker-url <https address>] [--download-host <host name>]
//
// The page's build_settings.js is replaced by one holding the given values.

import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { brotliCompressSync, brotliDecompressSync, constants as zlib } from 'node:zlib';
import { decodePng } from './png.mjs';

const FONT_FAMILY_SUBSETS = ['latin', 'latin-ext', 'cyrillic', 'cyrillic-ext', 'greek', 'vietnamese'];
const ICON_SIZE = 16;

const MIME = {
    '.html': 'text/html',
    '.js': 'text/javascript',
    '.css': 'text/css',
    '.woff2': 'font/woff2',
    '.png': 'image/png',
    '.svg': 'image/svg+xml',
    '.json': 'application/json',
};

function fail(message) {
    console.error(`build_page: ${message}`);
    process.exit(1);
}

function parseArgs(argv) {
    const args = {};
    for (let i = 0; i < argv.length; i += 2) {
        if (!argv[i].startsWith('--') || i + 1 >= argv.length) fail(`bad argument ${argv[i]}`);
        args[argv[i].slice(2)] = argv[i + 1];
    }
    for (const key of ['page', 'fonts', 'icon', 'out-dir', 'out-cpp']) {
        if (!args[key]) fail(`--${key} is required`);
    }
    return args;
}

// Eight characters of the content's SHA-256 in base64url, like a bundler's content hash.
function contentHash(bytes) {
    return createHash('sha256').update(bytes).digest('base64url').slice(0, 8);
}

function mimeOf(path) {
    const ext = path.slice(path.lastIndexOf('.'));
    return MIME[ext] ?? fail(`no mime type for ${path}`);
}

// ---- script bundling ----
// The page's modules keep to a small subset of ES module syntax, which is what makes a bundler of a
// hundred lines enough: `import { a, b as c } from './x.js';`, `import './x.js';`,
// `export function|async function|class|const NAME`, and `export { a, b as c };`.

const IMPORT_NAMED = /^[ \t]*import\s*\{([^}]*)\}\s*from\s*(['"])([^'"]+)\2[ \t]*;?[ \t]*$/gm;
const IMPORT_BARE = /^[ \t]*import\s*(['"])([^'"]+)\1[ \t]*;?[ \t]*$/gm;
const EXPORT_DECL = /^([ \t]*)export\s+((?:async\s+)?function\*?|class|const)\s+([A-Za-z_$][\w$]*)/gm;
const EXPORT_LIST = /^[ \t]*export\s*\{([^}]*)\}[ \t]*;?[ \t]*$/gm;

function parseSpecifiers(list, file) {
    return list
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean)
        .map((s) => {
            const m = /^([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?$/.exec(s);
            if (!m) fail(`${file}: cannot read "${s}"`);
            return { name: m[1], alias: m[2] ?? m[1] };
        });
}

function readModule(path, pageDir) {
    const file = relative(pageDir, path);
    let source = file === BUILD_SETTINGS ? buildSettingsModule(path) : readFileSync(path, 'utf8');
    const imports = [];
    const resolveSpec = (spec) => {
        if (!spec.startsWith('./') && !spec.startsWith('../')) {
            fail(`${file}: only relative imports are bundled (${spec})`);
        }
        const target = resolve(dirname(path), spec);
        if (relative(pageDir, target).startsWith('..')) fail(`${file}: import leaves the page folder (${spec})`);
        return target;
    };
    source = source.replace(IMPORT_NAMED, (_, list, _q, spec) => {
        imports.push({ path: resolveSpec(spec), names: parseSpecifiers(list, file) });
        return '';
    });
    source = source.replace(IMPORT_BARE, (_, _q, spec) => {
        imports.push({ path: resolveSpec(spec), names: [] });
        return '';
    });
    const exports = [];
    source = source.replace(EXPORT_DECL, (_, indent, kind, name) => {
        exports.push({ name, alias: name });
        return `${indent}${kind} ${name}`;
    });
    source = source.replace(EXPORT_LIST, (_, list) => {
        exports.push(...parseSpecifiers(list, file));
        return '';
    });
    const leftover = /^[ \t]*(import|export)\b(?!\s*\(|\.meta)/m.exec(source);
    if (leftover) fail(`${file}: unsupported ${leftover[1]} form: ${source.slice(leftover.index).split('\n')[0]}`);
    return { path, file, source, imports, exports };
}

// The build's own addresses, in place of the page folder's example values.
const BUILD_SETTINGS = 'build_settings.js';
function buildSettingsModule(path) {
    let source = readFileSync(path, 'utf8');
    const settings = {
        MAKER_URL: args['maker-url'],
        DOWNLOAD_PAGE_URL: args['download-host'] && `https://${args['download-host']}/download`,
    };
    for (const [name, url] of Object.entries(settings)) {
        if (url === undefined) continue;
        if (!/^https:\/\/[a-z0-9.-]+(\/[A-Za-z0-9._~\/-]*)?$/.test(url)) fail(`${name} is not a plain https address: ${url}`);
        const line = new RegExp(`^export const ${name} = .*;$`, 'm');
        if (!line.test(source)) fail(`${BUILD_SETTINGS}: no ${name} line`);
        source = source.replace(line, `export const ${name} = ${JSON.stringify(url)};`);
    }
    return source;
}

function bundleScript(entry, pageDir) {
    const modules = new Map();
    const order = [];
    const visiting = new Set();
    const visit = (path) => {
        if (modules.has(path)) return;
        if (visiting.has(path)) fail(`import cycle through ${relative(pageDir, path)}`);
        visiting.add(path);
        const mod = readModule(path, pageDir);
        for (const imp of mod.imports) visit(imp.path);
        visiting.delete(path);
        modules.set(path, mod);
        order.push(mod);
    };
    visit(entry);

    const varName = (mod) => `__page_${mod.file.replace(/[^A-Za-z0-9]/g, '_')}`;
    let out = '// The page script, bundled from the page folder by the build step.\n';
    for (const mod of order) {
        const head = [];
        for (const imp of mod.imports) {
            const dep = modules.get(imp.path);
            if (!imp.names.length) continue;
            const names = imp.names.map(({ name, alias }) => {
                if (!dep.exports.some((e) => e.alias === name)) {
                    fail(`${mod.file}: ${dep.file} does not export ${name}`);
                }
                return name === alias ? name : `${name}: ${alias}`;
            });
            head.push(`const { ${names.join(', ')} } = ${varName(dep)};`);
        }
        const body = mod.source.replace(/^\n+/, '').trimEnd();
        const returned = mod.exports
            .map((e) => (e.name === e.alias ? e.name : `${e.alias}: ${e.name}`))
            .join(', ');
        out += `\n// ${mod.file}\nconst ${varName(mod)} = (() => {\n`;
        out += head.map((line) => `${line}\n`).join('');
        out += `${body}\nreturn Object.freeze({ ${returned} });\n})();\n`;
    }
    return out;
}

// ---- style sheets ----

function bundleStyle(path, pageDir, seen = new Set()) {
    if (seen.has(path)) fail(`style sheet ${relative(pageDir, path)} imported twice`);
    seen.add(path);
    const source = readFileSync(path, 'utf8');
    return source.replace(/^[ \t]*@import\s+(?:url\()?\s*(['"])([^'"]+)\1\s*\)?\s*;[ \t]*$/gm, (_, _q, spec) => {
        if (!spec.startsWith('./')) fail(`${relative(pageDir, path)}: only ./ style imports are bundled (${spec})`);
        return bundleStyle(resolve(dirname(path), spec), pageDir, seen);
    });
}

// The font package's faces, pointing at the hashed font files; every subset ships as a file, since
// the page's content-security policy refuses fonts from data URLs.
function fontFaces(fontDir, assets) {
    let css = readFileSync(join(fontDir, 'index.css'), 'utf8');
    const files = new Set();
    css = css.replace(/url\(\.\/files\/([^)]+\.woff2)\)/g, (_, name) => {
        files.add(name);
        const bytes = readFileSync(join(fontDir, 'files', name));
        const hashed = `/assets/${name.replace(/\.woff2$/, '')}-${contentHash(bytes)}.woff2`;
        if (!assets.has(hashed)) assets.set(hashed, bytes);
        return `url(${hashed})`;
    });
    for (const subset of FONT_FAMILY_SUBSETS) {
        if (!files.has(`manrope-${subset}-wght-normal.woff2`)) {
            fail(`font subset ${subset} is missing from ${fontDir}`);
        }
    }
    return css;
}

// ---- the markup ----

// The markup's product marks and named icons, drawn into it: the window's first frame shows them,
// and it comes before the page's script has started.
async function fillIcons(html, pageDir) {
    const { ICONS, PRODUCT_MARK_SVG } = await import(pathToFileURL(join(pageDir, 'icons.js')).href);
    const empty = /<(\w+)(\s[^>]*)><\/\1>/g;
    return html.replace(empty, (element, tag, attributes) => {
        const named = attributes.match(/\bdata-icon="([^"]*)"/);
        const mark = /\bclass="(?:[^"]*\s)?product-mark(?:\s[^"]*)?"/.test(attributes);
        if (!named && !mark) return element;
        if (named && !ICONS[named[1]]) fail(`index.html: no icon named ${named[1]}`);
        return `<${tag}${attributes}>${named ? ICONS[named[1]] : PRODUCT_MARK_SVG}</${tag}>`;
    });
}

async function buildIndex(pageDir, assets) {
    let html = await fillIcons(readFileSync(join(pageDir, 'index.html'), 'utf8'), pageDir);
    if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html)) {
        fail('index.html: inline scripts are refused by the page policy');
    }
    const scripts = [...html.matchAll(/<script\s+type="module"\s+src="([^"]+)"\s*><\/script>/g)];
    const sheets = [...html.matchAll(/<link\s+rel="stylesheet"\s+href="([^"]+)"\s*\/?>/g)];
    if (scripts.length !== 1) fail('index.html must load exactly one module script');
    if (sheets.length !== 1) fail('index.html must load exactly one style sheet');
    const fonts = fontFaces(FONT_DIR, assets);
    const css = Buffer.from(`${fonts}\n\n${bundleStyle(resolve(pageDir, sheets[0][1]), pageDir)}`);
    const js = Buffer.from(bundleScript(resolve(pageDir, scripts[0][1]), pageDir));
    const jsPath = `/assets/index-${contentHash(js)}.js`;
    const cssPath = `/assets/index-${contentHash(css)}.css`;
    assets.set(jsPath, js);
    assets.set(cssPath, css);
    html = html.replace(scripts[0][0], `<script type="module" src="${jsPath}"></script>`);
    // The Latin face is asked for with the page itself rather than once its first layout finds
    // text that needs it: the page draws its first frame only when its fonts are in.
    const latin = [...assets.keys()].find((path) => path.startsWith('/assets/manrope-latin-wght-normal-'));
    const preload = `<link rel="preload" href="${latin}" as="font" type="font/woff2" crossorigin>\n  `;
    html = html.replace(sheets[0][0], `${preload}<link rel="stylesheet" href="${cssPath}">`);
    assets.set('/index.html', Buffer.from(html));
}

// ---- the C++ table ----

// FNV-1a over the seed's four bytes and then the path, finished with MurmurHash3's mixer: FNV's low
// bits depend only on the inputs' low bits, so without it two names whose characters differ by
// multiples of 32 would share a slot under every seed. The C++ lookup computes the same.
function pathHash(seed, path) {
    let h = 0x811c9dc5;
    const mix = (byte) => {
        h ^= byte;
        h = Math.imul(h, 0x01000193) >>> 0;
    };
    for (let i = 0; i < 4; i++) mix((seed >>> (8 * i)) & 0xff);
    for (const byte of Buffer.from(path)) mix(byte);
    h ^= h >>> 16;
    h = Math.imul(h, 0x85ebca6b) >>> 0;
    h ^= h >>> 13;
    h = Math.imul(h, 0xc2b2ae35) >>> 0;
    h ^= h >>> 16;
    return h >>> 0;
}

function perfectHash(paths) {
    let slots = 1;
    while (slots < paths.length * 2) slots *= 2;
    for (let seed = 0; seed < 1_000_000; seed++) {
        const table = new Array(slots).fill(-1);
        let ok = true;
        for (const [i, path] of paths.entries()) {
            const slot = pathHash(seed, path) % slots;
            if (table[slot] !== -1) {
                ok = false;
                break;
            }
            table[slot] = i;
        }
        if (ok) return { seed, table };
    }
    fail('no perfect hash seed found');
}

function bytesLiteral(bytes) {
    const lines = [];
    for (let i = 0; i < bytes.length; i += 24) {
        const row = [...bytes.subarray(i, i + 24)].map((b) => `0x${b.toString(16).padStart(2, '0')}`);
        lines.push(`    ${row.join(', ')},`);
    }
    return lines.join('\n');
}

function cppString(text) {
    return JSON.stringify(text);
}

function writeCpp(outFile, assets, icon) {
    const paths = [...assets.keys()].sort();
    const { seed, table } = perfectHash(paths);
    let cpp = '// Generated by src/ui/tools/build_page.mjs from src/ui/page: do not edit.\n';
    cpp += '#include <array>\n#include <cstdint>\n\n#include "ui/compiled_page.hpp"\n\n';
    cpp += 'namespace yelt::ui {\nnamespace {\n\n';
    const records = [];
    paths.forEach((path, i) => {
        const raw = assets.get(path);
        const packed = brotliCompressSync(raw, {
            params: {
                [zlib.BROTLI_PARAM_QUALITY]: 11,
                [zlib.BROTLI_PARAM_SIZE_HINT]: raw.length,
                [zlib.BROTLI_PARAM_MODE]: path.endsWith('.woff2') ? zlib.BROTLI_MODE_FONT : zlib.BROTLI_MODE_TEXT,
            },
        });
        if (!brotliDecompressSync(packed).equals(raw)) fail(`${path} does not survive compression`);
        cpp += `// ${path}: ${raw.length} bytes\n`;
        cpp += `constexpr std::uint8_t kAsset${i}[] = {\n${bytesLiteral(packed)}\n};\n\n`;
        records.push(`    {${cppString(path)}, ${cppString(mimeOf(path))}, kAsset${i}, ${raw.length}},`);
    });
    cpp += `constexpr AssetRecord kRecords[] = {\n${records.join('\n')}\n};\n\n`;
    cpp += `constexpr std::int16_t kSlots[] = {${table.join(', ')}};\n\n`;
    cpp += `constexpr std::array<std::uint8_t, ${icon.length}> kWindowIconRgba = {\n${bytesLiteral(icon)}\n};\n\n`;
    cpp += '}  // namespace\n\n';
    cpp += 'const AssetTable& compiled_asset_table() {\n';
    cpp += `    // The shell injects no script into the page and index.html has no inline script or style,\n`;
    cpp += `    // so there are no content-security hashes to add.\n`;
    cpp += `    static constexpr AssetTable kTable(kRecords, kSlots, ${seed}u, {}, {});\n    return kTable;\n}\n\n`;
    cpp += `WindowIcon compiled_window_icon() { return {kWindowIconRgba, ${ICON_SIZE}, ${ICON_SIZE}}; }\n\n`;
    cpp += '}  // namespace yelt::ui\n';
    mkdirSync(dirname(outFile), { recursive: true });
    writeFileSync(outFile, cpp);
}

function writeDir(outDir, assets) {
    rmSync(outDir, { recursive: true, force: true });
    for (const [path, bytes] of assets) {
        const file = join(outDir, path);
        mkdirSync(dirname(file), { recursive: true });
        writeFileSync(file, bytes);
    }
    // The mime types and the policy the native side serves with, for servers that stand in for it.
    const manifest = Object.fromEntries([...assets.keys()].sort().map((p) => [p, mimeOf(p)]));
    writeFileSync(join(outDir, 'assets.json'), JSON.stringify(manifest, null, 2) + '\n');
}

const args = parseArgs(process.argv.slice(2));
const PAGE_DIR = resolve(args.page);
const FONT_DIR = resolve(args.fonts);
const assets = new Map();
await buildIndex(PAGE_DIR, assets);
const icon = decodePng(readFileSync(args.icon));
if (icon.width !== ICON_SIZE || icon.height !== ICON_SIZE) fail(`the window icon must be ${ICON_SIZE} x ${ICON_SIZE}`);
writeDir(resolve(args['out-dir']), assets);
writeCpp(resolve(args['out-cpp']), assets, Buffer.from(icon.rgba));
