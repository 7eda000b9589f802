// The settings drawer, the pairing card and device list, the history panel and the scheduler panel
// in headless Chromium: the built page on the scripted native bridge, which records every command,
// holds replies and pushes events. Screenshots of each panel go to YELT_SCREENSHOT_DIR for review.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import {
    SHOT_DIR,
    WAIT_MS,
    calls,
    installScriptedBridge,
    launchBrowser,
    openPage,
    originOf,
    push,
    setScript,
    settle,
    shot,
    startDistServer,
    stop,
    waitCalls,
    waitFor,
} from './page_harness.mjs';

const XSS = '<img src=x onerror=alert(1)>';

let browser;
let server;

before(async () => {
    server = await startDistServer();
    browser = await launchBrowser();
    if (SHOT_DIR) mkdirSync(SHOT_DIR, { recursive: true });
});

after(async () => {
    await browser?.close();
    if (server) await stop(server);
});

const SETTINGS = {
    provider: 'ollama',
    ollama_base_url: 'http://127.0.0.1:11434',
    ollama_model: 'qwen2.5vl:3b',
    openai_base_url: 'https://api.openai.com/v1',
    openai_model: 'gpt-4o-mini',
    openai_api_key_set: false,
    autopilot: false,
    multi_device: false,
    relay_url: '',
};
const NO_UPDATE = { update_available: false, version: '', notes: '', url: '', announcements: [] };

const BASE_SCRIPT = {
    get_settings: { value: SETTINGS },
    set_settings: { value: null },
    set_window_tint: { value: null },
    check_for_update: { value: NO_UPDATE },
    has_pairing_password: { value: false },
    pairing_unlock_status: { value: 0 },
    list_devices: { value: [] },
    list_history: { value: [] },
    list_schedules: { value: [] },
    open_external: { value: null },
};

// A page on the scripted bridge, once the drawer and both panels have asked for their data.
async function openPanels(script = {}, { storage = {} } = {}) {
    const page = await openPage(browser.context, `${originOf(server)}/`, {
        init: [
            [installScriptedBridge, { ...BASE_SCRIPT, ...script }],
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
    await waitFor(page, () => document.getElementById('provider-save') !== null && document.getElementById('sched-submit') !== null);
    return page;
}

async function closePage(page) {
    page.assertNoErrors();
    await page.evaluate(() => localStorage.clear());
    await page.close();
}

const text = (page, selector) => page.locator(selector).textContent();
const texts = (page, selector) => page.locator(selector).allTextContents();
const visible = (page, selector) => page.locator(selector).isVisible();
const openDrawer = (page) => page.evaluate(() => document.body.classList.add('drawer-open'));
const modal = (page) => page.locator('.modal-scrim');
const argsOf = async (page, command) => (await calls(page, command)).map((c) => c.args);
const clearCalls = (page) => page.evaluate(() => (window.__fake.calls.length = 0));
const waitText = (page, selector, expected) =>
    waitFor(page, ([s, t]) => document.querySelector(s)?.textContent === t, [selector, expected]);

// A QR-looking image as an SVG data URL, like the native side's PNG.
function qrDataUrl(seed) {
    let rects = '';
    let state = seed;
    for (let i = 0; i < 25 * 25; i++) {
        state = (state * 1103515245 + 12345) % 2147483648;
        if (state / 2147483647 > 0.5) rects += `<rect x="${i % 25}" y="${Math.floor(i / 25)}" width="1" height="1"/>`;
    }
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 25 25" shape-rendering="crispEdges"><rect width="25" height="25" fill="#fff"/><g fill="#000">${rects}</g></svg>`;
    return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

describe('the settings drawer', () => {
    test('smoke', async () => {
        const page = await openPanels();
        await openDrawer(page);
        await shot(page, 'drawer');
        await closePage(page);
    });
});
