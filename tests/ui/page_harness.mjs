// Shared pieces of the page's browser tests: loopback servers that serve a page folder the way the
// program's own scheme does, headless Chromium, and stand-ins for the web view's script message
// handlers.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const SOURCE_DIR = process.env.YELT_SOURCE_DIR ?? resolve(import.meta.dirname, '../..');
export const PAGE_DIR = join(SOURCE_DIR, 'src/ui/page');
export const DIST_DIR = process.env.YELT_PAGE_DIST;
export const WAIT_MS = 15000;

// Constants of the native side, read from its headers: `constexpr std::string_view kName = "...";`.
export function headerConstants(file) {
    const text = readFileSync(join(SOURCE_DIR, 'src/ui', file), 'utf8');
    const found = {};
    for (const m of text.matchAll(/constexpr std::string_view (k\w+) =\s*"((?:[^"\\]|\\.)*)"\s*;/g)) {
        found[m[1]] = JSON.parse(`"${m[2]}"`);
    }
    return found;
}
const CSP = headerConstants('asset_table.hpp').kContentSecurityPolicy;

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

// Serves a folder the way the program's own scheme serves the table: the path, else with ".html",
// else followed by "/index.html", else "/index.html"; HTML with the policy header.
export function startServer(root, { mime = {}, cors = false } = {}) {
    const fileFor = (path) => {
        for (const candidate of [path, `${path}.html`, `${path}/index.html`, '/index.html']) {
            const file = normalize(join(root, candidate));
            if (!file.startsWith(root)) continue;
            try {
                if (statSync(file).isFile()) return { file, path: candidate };
            } catch {
                // try the next form
            }
        }
        return null;
    };
    const server = http.createServer((req, res) => {
        const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        const found = fileFor(path);
        if (!found) {
            res.writeHead(404).end();
            return;
        }
        const type = mime[found.path] ?? MIME[extname(found.file)] ?? 'application/octet-stream';
        const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
        if (type === 'text/html') headers['Content-Security-Policy'] = CSP;
        if (cors) headers['Access-Control-Allow-Origin'] = '*';
        res.writeHead(200, headers).end(readFileSync(found.file));
    });
    return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}
export const originOf = (server) => `http://127.0.0.1:${server.address().port}`;
// Also ends the connections the browser keeps open (a preconnected socket that never sends a
// request would hold close() until the server's request timeout).
export const stop = (server) =>
    new Promise((ok) => {
        server.close(ok);
        server.closeAllConnections();
    });

// The built page folder, served with the mime types the build step recorded.
export function startDistServer() {
    return startServer(DIST_DIR, { mime: JSON.parse(readFileSync(join(DIST_DIR, 'assets.json'), 'utf8')) });
}

// Headless Chromium with a throw-away profile; close() removes the profile too.
export async function launchBrowser() {
    const profile = mkdtempSync(join(tmpdir(), 'yelt-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: [
            '--headless',
            '--no-sandbox',
            '--disable-gpu',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
        viewport: { width: 600, height: 840 },
    });
    return {
        context,
        async close() {
            await context.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Installs a stand-in for the web view's script message handlers before any page script runs. It
// records every message and answers commands from `replies` (command -> reply text, or
// {reject: message} to reject the way WebKit's own error reply would).
export function installFakeBridge(replies) {
    const calls = [];
    const windowRequests = [];
    const handler = (list, answer) => ({
        postMessage(text) {
            list.push(text);
            return answer(text);
        },
    });
    window.__fake = { calls, windowRequests };
    window.webkit = {
        messageHandlers: {
            yelt_command: handler(calls, (text) => {
                const { command } = JSON.parse(text);
                const reply = replies[command] ?? JSON.stringify({ ok: false, error: `unknown command ${command}` });
                if (typeof reply === 'object') return Promise.reject(new Error(reply.reject));
                return Promise.resolve(reply);
            }),
            yelt_window: handler(windowRequests, () => undefined),
        },
    };
}

// A fresh page that fails the test on any uncaught page error; `init` scripts run before the
// page's own, each as [function, argument].
export async function openPage(context, url, { fakeBridge, init = [] } = {}) {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    if (fakeBridge) await page.addInitScript(installFakeBridge, fakeBridge);
    for (const [fn, arg] of init) await page.addInitScript(fn, arg);
    await page.goto(url);
    page.assertNoErrors = () => assert.deepEqual(errors, []);
    return page;
}

// The web view's message handlers, scripted: `window.__fake.script` maps a command to {value},
// {error} (the bridge's error reply), {reject} (WebKit's own rejection) or "defer" (answered later
// by window.__fake.settle). Every call is recorded as {command, args}.
export function installScriptedBridge(script) {
    const calls = [];
    const pending = {};
    const answer = (reply) => {
        if (reply.reject !== undefined) return Promise.reject(new Error(reply.reject));
        if (reply.error !== undefined) return Promise.resolve(JSON.stringify({ ok: false, error: reply.error }));
        return Promise.resolve(JSON.stringify({ ok: true, value: reply.value ?? null }));
    };
    window.__fake = {
        calls,
        script,
        settle(command, reply) {
            pending[command].shift()(reply);
        },
        pendingCount: (command) => pending[command]?.length ?? 0,
    };
    window.webkit = {
        messageHandlers: {
            yelt_command: {
                postMessage(text) {
                    const { command, args } = JSON.parse(text);
                    calls.push({ command, args });
                    const reply = window.__fake.script[command] ?? { error: `unknown command ${command}` };
                    if (reply === 'defer') return new Promise((ok) => (pending[command] ??= []).push(ok)).then(answer);
                    return answer(reply);
                },
            },
            yelt_window: { postMessage() {} },
        },
    };
}

// A fresh page on the scripted bridge with `storage` put into local storage first; every alert,
// confirm or prompt the page opens is recorded in page.dialogs and dismissed.
export async function openScriptedPage(context, url, script, { storage = {} } = {}) {
    const page = await openPage(context, url, {
        init: [
            [installScriptedBridge, script],
            [
                (items) => {
                    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
                },
                storage,
            ],
        ],
    });
    page.dialogs = [];
    page.on('dialog', (d) => {
        page.dialogs.push(d.message());
        d.dismiss().catch(() => {});
    });
    return page;
}

// Test-side helpers for a page on the scripted bridge.
export const push = (page, name, payload) =>
    page.evaluate(`window.__yeltDeliverEvent(${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(payload))});`);
export const calls = (page, command) =>
    page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.command === c), command);
export const setScript = (page, script) => page.evaluate((s) => Object.assign(window.__fake.script, s), script);
export const settle = (page, command, reply) => page.evaluate(([c, r]) => window.__fake.settle(c, r), [command, reply]);
// Polls a condition of the test's own state.
export async function until(condition) {
    const deadline = Date.now() + WAIT_MS;
    while (!condition()) {
        if (Date.now() > deadline) throw new Error('timed out waiting');
        await new Promise((ok) => setTimeout(ok, 10));
    }
}
export const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS });
// A highlight lasts a moment only, and a loaded machine can miss it by polling: the page itself
// records when the element with id `id` first gets the `flash` class, with where it then stood
// inside its scrolling area `scrollId` (when given). `flashed` waits for that record.
export const watchFlash = (page, id, scrollId = null) =>
    page.evaluate(([id, scrollId]) => {
        const target = document.getElementById(id);
        new MutationObserver((_, observer) => {
            if (!target.classList.contains('flash')) return;
            const s = scrollId && document.getElementById(scrollId);
            (window.__flashed ??= {})[id] = s
                ? {
                      offset: Math.round(target.getBoundingClientRect().top - s.getBoundingClientRect().top),
                      atEnd: s.scrollTop >= s.scrollHeight - s.clientHeight - 1,
                  }
                : {};
            observer.disconnect();
        }).observe(target, { attributes: true, attributeFilter: ['class'] });
    }, [id, scrollId]);
export async function flashed(page, id) {
    await waitFor(page, (id) => window.__flashed?.[id] !== undefined, id);
    return page.evaluate((id) => window.__flashed[id], id);
}
export const waitCalls = (page, command, n) =>
    waitFor(page, ([c, count]) => window.__fake.calls.filter((x) => x.command === c).length >= count, [command, n]);

// Screenshots of the page for review, when YELT_SCREENSHOT_DIR names a folder.
export const SHOT_DIR = process.env.YELT_SCREENSHOT_DIR;

export async function shot(page, name) {
    if (!SHOT_DIR) return;
    // The window is transparent: stand in for a desktop behind the glass.
    await page.addStyleTag({ content: 'html { background: linear-gradient(160deg, #3b4a5c, #1d2430 60%, #2a1f18); } *, *::before, *::after { animation: none !important; transition: none !important; }' });
    await page.screenshot({ path: join(SHOT_DIR, `${name}.png`) });
}
