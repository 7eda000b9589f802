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
    flashed,
    installScriptedBridge,
    launchBrowser,
    openScriptedPage,
    originOf,
    push,
    setScript,
    settle,
    shot,
    startDistServer,
    stop,
    waitCalls,
    waitFor,
    watchFlash,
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
    const page = await openScriptedPage(browser.context, `${originOf(server)}/`, { ...BASE_SCRIPT, ...script }, { storage });
    await waitFor(page, () => document.getElementById('provider-save') !== null && document.getElementById('sched-submit') !== null);
    return page;
}

const PAGE_START_MS = 100;

// A page whose clock stands still until the test moves it, for the periodic checks. The clock
// belongs to the whole browser context, so the page gets a browser of its own, closed with it.
async function openWithPausedClock(script) {
    const own = await launchBrowser();
    const page = await own.context.newPage();
    const start = Date.UTC(2026, 0, 5, 8, 0, 0);
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
    await page.addInitScript(installScriptedBridge, script);
    await page.goto(`${originOf(server)}/`);
    // The page starts its modules after its first frame (one tick of the clock's frames).
    await page.clock.runFor(PAGE_START_MS);
    page.close = () => own.close();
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
const openDrawer = (page) => page.evaluate(() => document.getElementById('menu-btn').click());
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
    test('sections, provider cards and fields follow the saved settings', async () => {
        const page = await openPanels({
            get_settings: {
                value: { ...SETTINGS, provider: 'openai_compat', openai_model: 'gpt-4.1', openai_api_key_set: true, autopilot: true, multi_device: false, relay_url: 'wss://relay.test/v1' },
            },
        });
        await openDrawer(page);
        await waitFor(page, () => document.querySelector('.provider-card.selected') !== null);
        assert.deepEqual(await texts(page, '.section-label'), ['Updates', 'Devices', 'Model provider', 'Automation', 'Appearance', 'Privacy']);
        assert.deepEqual(await texts(page, '.provider-title'), ['Ollama', 'Your API key', 'Pelora Cloud']);
        assert.deepEqual(await texts(page, '.provider-card .tag'), ['local', 'BYO', 'soon']);
        assert.equal(
            await text(page, '[data-provider="openai_compat"] .provider-text'),
            'Any OpenAI-compatible endpoint, called directly with your key — no Pelora server in between. Screenshots and on-screen text are sent to that provider on every step, so their terms apply.',
        );
        assert.equal(await text(page, '[data-provider="openai_compat"] strong'), 'Screenshots and on-screen text are sent to that provider');
        assert.equal(await text(page, '.provider-card.selected .provider-title'), 'Your API key');
        assert.equal(await visible(page, '[data-group="openai_compat"]'), true);
        assert.equal(await visible(page, '[data-group="ollama"]'), false);
        const fields = await page.evaluate(() => ({
            ollamaUrl: document.getElementById('ollama-url').value,
            openaiModel: document.getElementById('openai-model').value,
            key: document.getElementById('openai-key').value,
            keyType: document.getElementById('openai-key').type,
            keyPlaceholder: document.getElementById('openai-key').placeholder,
            relay: document.getElementById('relay-url').value,
            autopilot: document.getElementById('autopilot').classList.contains('on'),
            multi: document.getElementById('multi-device').classList.contains('on'),
            ollamaModelPlaceholder: document.getElementById('ollama-model').placeholder,
        }));
        assert.deepEqual(fields, {
            ollamaUrl: 'http://127.0.0.1:11434',
            openaiModel: 'gpt-4.1',
            key: '',
            keyType: 'password',
            keyPlaceholder: '•••••••• (saved)',
            relay: 'wss://relay.test/v1',
            autopilot: true,
            multi: false,
            ollamaModelPlaceholder: 'qwen2.5vl:3b',
        });
        const hints = await texts(page, '.field-hint');
        assert.ok(hints.includes('A key is saved. Leave blank to keep it.'));
        assert.ok(hints.includes('Vision-capable model, e.g. qwen2.5vl:3b.'));
        assert.equal(await text(page, '.privacy-chip'), 'Private by designNo account · no telemetry · you choose the model');
        assert.match(await text(page, '.privacy-note'), /^The agent brain runs on this PC .* Phone↔PC traffic is end-to-end encrypted\.$/);
        assert.match(await text(page, '#automation-section .switch-desc'), /^Auto-approve action confirmations \(send message, pay, delete, install, shell…\)/);
        await shot(page, 'drawer');
        await page.evaluate(() => {
            const scroll = document.getElementById('panel-scroll');
            scroll.scrollTop = document.getElementById('provider-section').offsetTop - scroll.offsetTop;
        });
        await shot(page, 'drawer-provider');

        // A card click selects its group; the cloud card is disabled and ignores clicks.
        await page.locator('[data-provider="ollama"]').click();
        assert.equal(await visible(page, '[data-group="ollama"]'), true);
        assert.equal(await visible(page, '[data-group="openai_compat"]'), false);
        await page.locator('[data-provider="yelt_cloud"]').dispatchEvent('click');
        assert.equal(await text(page, '.provider-card.selected .provider-title'), 'Ollama');
        assert.equal(await page.locator('[data-provider="yelt_cloud"]').isDisabled(), true);

        // A saved "yelt_cloud" marks its card and shows no group; an unknown id marks nothing.
        for (const [provider, selected] of [['yelt_cloud', ['Pelora Cloud']], ['something', []]]) {
            await setScript(page, { get_settings: { value: { ...SETTINGS, provider } } });
            await page.locator('#provider-save').click();
            await waitFor(page, (n) => [...document.querySelectorAll('.provider-card.selected .provider-title')].map((e) => e.textContent).join() === n, selected.join());
            assert.equal(await visible(page, '.field-group[data-group="ollama"]'), false);
            assert.equal(await visible(page, '.field-group[data-group="openai_compat"]'), false);
        }
        await closePage(page);
    });

    test('Save sends the nine keys with defaults, keeps or replaces the key, and reloads', async () => {
        const page = await openPanels({ get_settings: { value: { ...SETTINGS, openai_api_key_set: true } } });
        await openDrawer(page);
        await page.evaluate(() => {
            window.__configured = 0;
            document.addEventListener('pelora:configured', () => window.__configured++);
        });
        await waitFor(page, () => document.getElementById('ollama-url').value !== '');
        // Every field empty: the defaults, the Ollama model without its size; the key untouched is null.
        // (the OpenAI-compatible group is hidden while Ollama is selected, yet saved too)
        await page.evaluate(() => {
            for (const id of ['ollama-url', 'ollama-model', 'openai-url', 'openai-model', 'relay-url']) document.getElementById(id).value = '';
        });
        await clearCalls(page);
        await page.locator('#provider-save').click();
        await waitText(page, '#provider-result', 'Saved.');
        const [first] = await argsOf(page, 'set_settings');
        assert.deepEqual(first, {
            settings: {
                provider: 'ollama',
                ollama_base_url: 'http://127.0.0.1:11434',
                ollama_model: 'qwen2.5vl',
                openai_base_url: 'https://api.openai.com/v1',
                openai_model: 'gpt-4o-mini',
                openai_api_key: null,
                autopilot: false,
                multi_device: false,
                relay_url: '',
            },
        });
        assert.deepEqual(Object.keys(first.settings), ['provider', 'ollama_base_url', 'ollama_model', 'openai_base_url', 'openai_model', 'openai_api_key', 'autopilot', 'multi_device', 'relay_url']);
        assert.equal(await page.evaluate(() => document.getElementById('provider-result').className), 'result-line good');
        assert.equal(await page.evaluate(() => [localStorage.getItem('pelora.configured'), window.__configured]).then((r) => r.join()), '1,1');
        await waitFor(page, () => window.__fake.calls.filter((c) => c.command === 'get_settings').length >= 1);
        await waitFor(page, () => document.getElementById('ollama-url').value === 'http://127.0.0.1:11434');

        // Typing a key and erasing it sends the empty key; fields are trimmed; the key is not.
        await page.locator('[data-provider="openai_compat"]').click();
        await page.locator('#openai-key').fill('  sk-new  ');
        await page.locator('#openai-url').fill('  https://llm.test/v1 ');
        await page.locator('#relay-url').fill(' wss://r.test/v1 ');
        await page.locator('#provider-save').click();
        await waitCalls(page, 'set_settings', 2);
        let sent = (await argsOf(page, 'set_settings'))[1].settings;
        assert.equal(sent.provider, 'openai_compat');
        assert.equal(sent.openai_api_key, '  sk-new  ');
        assert.equal(sent.openai_base_url, 'https://llm.test/v1');
        assert.equal(sent.relay_url, 'wss://r.test/v1');
        // After the save the key field is empty again, with the saved placeholder.
        await waitFor(page, () => document.getElementById('openai-key').value === '');
        assert.equal(await page.locator('#openai-key').getAttribute('placeholder'), '•••••••• (saved)');
        await page.locator('[data-provider="openai_compat"]').click();
        await page.locator('#openai-key').pressSequentially('ab');
        await page.locator('#openai-key').press('Backspace');
        await page.locator('#openai-key').press('Backspace');
        await page.locator('#provider-save').click();
        await waitCalls(page, 'set_settings', 3);
        sent = (await argsOf(page, 'set_settings'))[2].settings;
        assert.equal(sent.openai_api_key, '');

        // A failed save shows the error text in the bad colour and reloads nothing.
        await setScript(page, { set_settings: { error: `cannot write config: ${XSS}` }, get_settings: { value: { ...SETTINGS, openai_api_key_set: false } } });
        const loads = (await calls(page, 'get_settings')).length;
        await page.locator('#provider-save').click();
        await waitText(page, '#provider-result', `cannot write config: ${XSS}`);
        assert.equal(await page.evaluate(() => document.getElementById('provider-result').className), 'result-line bad');
        assert.equal((await calls(page, 'get_settings')).length, loads);
        assert.equal(await page.locator('#openai-key').getAttribute('placeholder'), '•••••••• (saved)');
        await assertInert(page);
        await closePage(page);
    });

    test('Test connection waits with a spinner and shows the reply or the error', async () => {
        const page = await openPanels({ test_provider: 'defer' });
        await openDrawer(page);
        await page.locator('#provider-test').click();
        await waitCalls(page, 'test_provider', 1);
        assert.equal(await page.locator('#provider-test').isDisabled(), true);
        assert.equal((await text(page, '#provider-result')).trim(), 'Testing…');
        assert.equal(await page.locator('#provider-result .spinner').count(), 1);
        await settle(page, 'test_provider', { value: `ollama responded: ${XSS}` });
        await waitText(page, '#provider-result', `Connected — ollama responded: ${XSS}`);
        assert.equal(await page.evaluate(() => document.getElementById('provider-result').className), 'result-line good');
        assert.equal(await page.locator('#provider-test').isDisabled(), false);
        assert.deepEqual(await argsOf(page, 'test_provider'), [{}]);

        await page.locator('#provider-test').click();
        await waitCalls(page, 'test_provider', 2);
        await settle(page, 'test_provider', { error: 'no API key configured — set one in Settings' });
        await waitText(page, '#provider-result', 'no API key configured — set one in Settings');
        assert.equal(await page.evaluate(() => document.getElementById('provider-result').className), 'result-line bad');
        assert.equal(await page.locator('#provider-test').isDisabled(), false);
        await assertInert(page);
        await closePage(page);
    });

    test('the switches save at once over the stored settings, and keep their place on failure', async () => {
        const stored = { ...SETTINGS, provider: 'openai_compat', openai_model: 'stored-model', relay_url: 'wss://stored/v1', openai_api_key_set: true };
        const page = await openPanels({ get_settings: { value: stored } });
        await openDrawer(page);
        await waitFor(page, () => document.getElementById('relay-url').value === 'wss://stored/v1');
        // Unsaved edits are not saved by a switch.
        await page.locator('#openai-model').fill('edited-model');
        await page.locator('#relay-url').fill('wss://edited/v1');
        await clearCalls(page);
        await page.locator('#autopilot').click();
        await waitCalls(page, 'set_settings', 1);
        assert.deepEqual(
            (await calls(page)).map((c) => c.command).filter((c) => c.endsWith('_settings')),
            ['get_settings', 'set_settings'],
        );
        assert.deepEqual((await argsOf(page, 'set_settings'))[0], {
            settings: {
                provider: 'openai_compat',
                ollama_base_url: 'http://127.0.0.1:11434',
                ollama_model: 'qwen2.5vl:3b',
                openai_base_url: 'https://api.openai.com/v1',
                openai_model: 'stored-model',
                openai_api_key: null,
                autopilot: true,
                multi_device: false,
                relay_url: 'wss://stored/v1',
            },
        });
        assert.equal(await page.locator('#autopilot').getAttribute('aria-checked'), 'true');

        await setScript(page, { set_settings: { error: 'cannot write config' } });
        await page.locator('#multi-device').click();
        await waitCalls(page, 'set_settings', 2);
        const second = (await argsOf(page, 'set_settings'))[1].settings;
        assert.equal(second.autopilot, true);
        assert.equal(second.multi_device, true);
        assert.equal(await page.evaluate(() => document.getElementById('multi-device').classList.contains('on')), true);
        assert.equal(await text(page, '#provider-result'), '');
        await closePage(page);
    });
});

describe('the updates card', () => {
    const UPDATE = {
        update_available: true,
        version: '2.4.0',
        notes: `Faster steps.\n${XSS}`,
        url: 'https://pelora.example/download/2.4.0',
        announcements: [
            { id: 'a1', title: `Maintenance ${XSS}`, body: `The relay restarts tonight. ${XSS}`, severity: 'info' },
            { id: 'a2', title: 'New phone app', body: 'Version 3 is out.', severity: '' },
        ],
    };
    const dot = (page) => page.evaluate(() => document.getElementById('menu-btn').classList.contains('has-update'));

    test('checks at start without force, shows an update and announcements, and Check now forces', async () => {
        const page = await openPanels({ check_for_update: 'defer' });
        await openDrawer(page);
        await waitCalls(page, 'check_for_update', 1);
        assert.deepEqual(await argsOf(page, 'check_for_update'), [{ force: false }]);
        assert.equal(await text(page, '#update-state'), 'Checking…');
        assert.equal(await page.locator('#update-check').isDisabled(), true);
        await settle(page, 'check_for_update', { value: UPDATE });
        await waitText(page, '#update-state', 'An update is available');
        assert.equal(await page.locator('#update-check').isDisabled(), false);
        assert.equal(await visible(page, '#update-card'), true);
        assert.equal(await text(page, '.update-version'), 'Version 2.4.0');
        assert.equal(await text(page, '.update-notes'), UPDATE.notes);
        const link = page.locator('.update-get');
        assert.equal(await link.textContent(), 'Get the update');
        assert.equal(await link.getAttribute('href'), 'https://pelora.example/download/2.4.0');
        assert.equal(await link.getAttribute('target'), '_blank');
        assert.equal(await text(page, '.update-note'), 'Downloading is your choice. This copy keeps running as it is until you install the new one.');
        assert.deepEqual(await texts(page, '.announcement-title'), [`Maintenance ${XSS}`, 'New phone app']);
        assert.deepEqual(await texts(page, '.announcement-body'), [`The relay restarts tonight. ${XSS}`, 'Version 3 is out.']);
        assert.equal(await dot(page), true);
        await shot(page, 'drawer-update');

        // A failed forced check keeps the card, the dot and the announcements.
        await page.locator('#update-check').click();
        await waitCalls(page, 'check_for_update', 2);
        assert.equal(await text(page, '#update-state'), 'Checking…');
        await settle(page, 'check_for_update', { error: 'update check failed: no route' });
        await waitText(page, '#update-state', "Couldn't check right now");
        assert.deepEqual((await argsOf(page, 'check_for_update'))[1], { force: true });
        assert.equal(await visible(page, '#update-card'), true);
        assert.equal(await dot(page), true);
        assert.equal(await page.locator('.announcement').count(), 2);

        // A reply without announcements clears them; no update hides the card and the dot.
        await page.locator('#update-check').click();
        await waitCalls(page, 'check_for_update', 3);
        await settle(page, 'check_for_update', { value: { update_available: false, version: '', notes: '', url: '' } });
        await waitText(page, '#update-state', 'Up to date');
        assert.equal(await visible(page, '#update-card'), false);
        assert.equal(await dot(page), false);
        assert.equal(await page.locator('.announcement').count(), 0);
        assert.equal(await page.locator('#update-check').isDisabled(), false);

        // Only a web address becomes the link.
        await page.locator('#update-check').click();
        await waitCalls(page, 'check_for_update', 4);
        await settle(page, 'check_for_update', { value: { ...UPDATE, url: 'javascript:alert(1)' } });
        await waitText(page, '#update-state', 'An update is available');
        assert.equal(await link.getAttribute('href'), null);
        await assertInert(page);
        await closePage(page);
    });

    test('the check repeats every six hours without force', async () => {
        const page = await openWithPausedClock(BASE_SCRIPT);
        await waitCalls(page, 'check_for_update', 1);
        await page.clock.runFor(6 * 60 * 60 * 1000 - 1000);
        assert.equal((await calls(page, 'check_for_update')).length, 1);
        await page.clock.runFor(1000);
        await waitCalls(page, 'check_for_update', 2);
        assert.deepEqual(await argsOf(page, 'check_for_update'), [{ force: false }, { force: false }]);
        await page.close();
    });
});

describe('the pairing card', () => {
    const QR = { data_url: qrDataUrl(11), addrs: ['192.168.1.20:17817', '10.0.0.5:17817'], token: 'tok', port: 17817 };
    const gate = (page) =>
        page.evaluate(() => {
            const form = document.querySelector('.pair-gate');
            const [first, confirm] = form.querySelectorAll('input');
            return {
                shown: !form.hidden,
                blurred: document.querySelector('.qr-frame').classList.contains('locked'),
                ghost: document.querySelector('.qr-slot .ghost-code') !== null,
                caption: document.querySelector('.pair-caption').textContent,
                placeholder: first.placeholder,
                confirm: !confirm.hidden,
                button: form.querySelector('button').textContent,
                message: document.querySelector('.gate-message').textContent,
                actions: !document.querySelector('.pair-actions').hidden,
                bar: !document.getElementById('password-bar').hidden,
            };
        });
    const gateValues = (page) => page.evaluate(() => [...document.querySelectorAll('.pair-gate input')].map((i) => i.value));
    const fillGate = async (page, first, confirm) => {
        await page.locator('.pair-gate input').nth(0).fill(first);
        if (confirm !== undefined) await page.locator('.pair-gate input').nth(1).fill(confirm);
    };

    test('with no password it asks for one, checks it here, then shows the code', async () => {
        const page = await openPanels({ get_pairing_qr: 'defer' });
        await openDrawer(page);
        await waitFor(page, () => !document.querySelector('.pair-gate').hidden);
        assert.deepEqual(await gate(page), {
            shown: true,
            blurred: true,
            ghost: true,
            caption: 'Set a password to reveal your pairing code — devices enter it to pair.',
            placeholder: 'New password',
            confirm: true,
            button: 'Set password',
            message: '',
            actions: false,
            bar: false,
        });
        // Shown at start behind the closed drawer, the gate left the keyboard with the composer.
        assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt');

        await clearCalls(page);
        await fillGate(page, 'abc', 'abc');
        await page.locator('.pair-gate button').click();
        assert.equal((await gate(page)).message, 'Use at least 4 characters.');
        await fillGate(page, 'abcd', 'abce');
        await page.locator('.pair-gate input').nth(1).press('Enter');
        assert.equal((await gate(page)).message, "Passwords don't match.");
        assert.deepEqual(await calls(page, 'set_pairing_password'), []);

        await setScript(page, { set_pairing_password: { error: `cannot write config: ${XSS}` } });
        await fillGate(page, 'abcd', 'abcd');
        await page.locator('.pair-gate button').click();
        await waitText(page, '.gate-message', `cannot write config: ${XSS}`);

        await setScript(page, { set_pairing_password: { value: null }, has_pairing_password: { value: true }, pairing_unlock_status: { value: 900 } });
        await page.locator('.pair-gate button').click();
        await waitCalls(page, 'get_pairing_qr', 1);
        assert.deepEqual(await argsOf(page, 'set_pairing_password'), [{ password: 'abcd' }, { password: 'abcd' }]);
        assert.equal(await text(page, '.qr-slot'), 'Generating…');
        await settle(page, 'get_pairing_qr', { value: QR });
        await waitFor(page, () => document.querySelector('.qr-slot img') !== null);
        const shown = await gate(page);
        assert.equal(shown.shown, false);
        assert.equal(shown.blurred, false);
        assert.equal(shown.caption, 'Scan with the Pelora phone app · same Wi-Fi / LAN');
        assert.equal(shown.actions, true);
        assert.equal(shown.bar, true);
        assert.deepEqual(await gateValues(page), ['', ''], 'the password is not kept in the fields');
        assert.equal(await page.locator('.qr-slot img').getAttribute('alt'), 'Pairing QR code');
        assert.equal(await page.locator('.qr-slot img').getAttribute('src'), QR.data_url);
        assert.deepEqual(await texts(page, '.pair-addrs > *'), ['192.168.1.20:17817', '10.0.0.5:17817', 'expires in 5 min']);
        assert.deepEqual(await texts(page, '.pair-addrs .chip-mono'), QR.addrs);
        assert.equal(await text(page, '.pair-lock-note'), 'Unlocked · re-locks in ~15 min');
        assert.deepEqual(await texts(page, '.pair-actions button'), ['Regenerate', 'Get the app']);
        assert.equal(await text(page, '.password-title'), 'Pairing password');
        await shot(page, 'pairing-unlocked');

        // Regenerate asks again; a failure shows its text in place of the code, the addresses stay.
        await page.locator('.pair-actions button', { hasText: 'Regenerate' }).click();
        await waitCalls(page, 'get_pairing_qr', 2);
        await settle(page, 'get_pairing_qr', { error: `no LAN address found — is this machine on a network? ${XSS}` });
        await waitText(page, '.qr-slot', `no LAN address found — is this machine on a network? ${XSS}`);
        assert.deepEqual(await texts(page, '.pair-addrs .chip-mono'), QR.addrs);
        await assertInert(page);
        await closePage(page);
    });

    test('with a password it unlocks, changes and revokes', async () => {
        const page = await openPanels({ has_pairing_password: { value: true }, pairing_unlock_status: { value: 0 }, unlock_pairing: { value: false }, get_pairing_qr: { value: QR } });
        await openDrawer(page);
        await waitFor(page, () => !document.querySelector('.pair-gate').hidden && !document.getElementById('password-bar').hidden);
        const locked = await gate(page);
        assert.deepEqual(
            [locked.caption, locked.placeholder, locked.confirm, locked.button, locked.actions, locked.bar],
            ['Enter your pairing password to reveal the code.', 'Pairing password', false, 'Unlock', false, true],
        );
        await shot(page, 'pairing-locked');
        await fillGate(page, 'nope');
        await page.locator('.pair-gate input').nth(0).press('Enter');
        await waitText(page, '.gate-message', 'Wrong password.');
        assert.deepEqual(await argsOf(page, 'unlock_pairing'), [{ password: 'nope' }]);
        assert.equal((await gate(page)).shown, true);
        assert.equal(page.url(), `${originOf(server)}/`, 'submitting the gate does not reload the page');

        await setScript(page, { unlock_pairing: { reject: 'bridge gone' } });
        await page.locator('.pair-gate button').click();
        await waitText(page, '.gate-message', 'bridge gone');

        await setScript(page, { unlock_pairing: { value: true }, pairing_unlock_status: { value: 20 } });
        await fillGate(page, 'right one');
        await page.locator('.pair-gate button').click();
        await waitText(page, '.pair-lock-note', 'Unlocked · re-locks in ~1 min');
        assert.deepEqual((await argsOf(page, 'unlock_pairing')).at(-1), { password: 'right one' });
        assert.deepEqual(await gateValues(page), ['', '']);

        // Change: the set-mode gate hides the code until a new password is set; the user asked for
        // it, so its first field takes the focus.
        await page.locator('#password-bar button', { hasText: 'Change' }).click();
        const changing = await gate(page);
        assert.deepEqual([changing.shown, changing.button, changing.confirm, changing.actions, changing.ghost], [true, 'Set password', true, false, true]);
        await waitFor(page, () => document.activeElement === document.querySelector('.pair-gate input'));

        // Revoke asks first; cancelling sends nothing.
        await page.locator('#password-bar button', { hasText: 'Revoke' }).click();
        await waitFor(page, () => document.querySelector('.modal-scrim.open') !== null);
        assert.equal(await text(page, '.modal-title'), 'Revoke the pairing password?');
        assert.equal(await text(page, '.modal-body'), 'Every paired device is disconnected immediately. Each one must pair again using a new password.');
        assert.equal(await text(page, '.modal .btn-danger'), 'Revoke and disconnect');
        await page.locator('.modal .btn-ghost').click();
        await waitFor(page, () => document.querySelector('.modal-scrim') === null);
        assert.deepEqual(await calls(page, 'revoke_pairing_password'), []);

        await setScript(page, { revoke_pairing_password: { value: null }, has_pairing_password: { value: false } });
        await clearCalls(page);
        await page.locator('#password-bar button', { hasText: 'Revoke' }).click();
        await page.locator('.modal .btn-danger').click();
        await waitFor(page, () => document.getElementById('password-bar').hidden);
        await waitCalls(page, 'list_devices', 1);
        const order = (await calls(page)).map((c) => c.command).filter((c) => c !== 'list_devices');
        assert.deepEqual(order.slice(0, 2), ['revoke_pairing_password', 'has_pairing_password']);
        assert.equal((await gate(page)).button, 'Set password');
        await closePage(page);
    });

    test('Get the app shows the download code and opens the page through the native side', async () => {
        const page = await openPanels({ has_pairing_password: { value: true }, pairing_unlock_status: { value: 600 }, get_pairing_qr: { value: QR }, get_download_qr: { error: 'qr failed' } });
        await openDrawer(page);
        await waitFor(page, () => !document.querySelector('.pair-actions').hidden);
        await page.locator('.pair-actions button', { hasText: 'Get the app' }).click();
        await waitCalls(page, 'get_download_qr', 1);
        assert.equal(await page.locator('.download-dialog').count(), 0, 'a failure opens nothing');

        await setScript(page, { get_download_qr: { value: qrDataUrl(5) } });
        await page.locator('.pair-actions button', { hasText: 'Get the app' }).click();
        await waitFor(page, () => document.querySelector('.download-dialog') !== null);
        assert.equal(await text(page, '.download-dialog .picker-title'), 'Get the Pelora app');
        assert.equal(await text(page, '.download-line'), 'Scan on the new phone or tablet to download.');
        assert.equal(await page.locator('.download-qr').getAttribute('src'), qrDataUrl(5));
        const box = await page.locator('.download-qr').boundingBox();
        assert.deepEqual([box.width, box.height], [200, 200]);
        assert.equal(await text(page, '.download-link'), 'https://pelora.example/download');
        await shot(page, 'pairing-download');
        await page.locator('.download-link').click();
        await waitCalls(page, 'open_external', 1);
        assert.deepEqual(await argsOf(page, 'open_external'), [{ url: 'https://pelora.example/download' }]);
        assert.equal(page.url(), `${originOf(server)}/`);
        await page.locator('.download-dialog button', { hasText: 'Close' }).click();
        assert.equal(await page.locator('.download-scrim').count(), 0);
        // A click on the scrim closes it too.
        await page.locator('.pair-actions button', { hasText: 'Get the app' }).click();
        await waitFor(page, () => document.querySelector('.download-scrim') !== null);
        await page.mouse.click(5, 5);
        assert.equal(await page.locator('.download-scrim').count(), 0);
        await closePage(page);
    });

    test('a code refused for want of the device key is asked for again when the card opens and when the devices change', async () => {
        const LOCKED = 'no device key — pairing is unavailable: the keyring is locked; unlock it, then try again';
        const page = await openPanels({ has_pairing_password: { value: true }, pairing_unlock_status: { value: 600 }, get_pairing_qr: { error: LOCKED } });
        await openDrawer(page);
        await waitFor(page, () => document.querySelector('.qr-error') !== null);
        assert.equal(await text(page, '.qr-error'), LOCKED);
        const asked = (await calls(page, 'get_pairing_qr')).length;
        // Opening the card again asks again (the keyring may have been unlocked unannounced).
        await page.keyboard.press('Escape');
        await waitFor(page, () => !document.body.classList.contains('drawer-open'));
        await openDrawer(page);
        await waitCalls(page, 'get_pairing_qr', asked + 1);
        await waitFor(page, () => document.querySelector('.qr-error') !== null);
        // The keyring is unlocked: the native side makes or reads the key and pushes the devices.
        await setScript(page, { get_pairing_qr: { value: QR } });
        await push(page, 'devices://changed', []);
        await waitFor(page, () => document.querySelector('.qr-image') !== null);
        assert.equal((await calls(page, 'get_pairing_qr')).length, asked + 2);
        // A code already shown is left alone, by a change and by opening the card.
        await push(page, 'devices://changed', [{ device_id: 'dev-1', name: 'Phone 1', pubkey_b64: 'key1==', connected: true, device_type: 'phone' }]);
        await waitFor(page, () => document.querySelectorAll('.device-row').length === 1);
        await page.keyboard.press('Escape');
        await openDrawer(page);
        assert.equal((await calls(page, 'get_pairing_qr')).length, asked + 2);
        await closePage(page);
    });

    test('the state is checked every 30 seconds, and an unlocked code renewed with it', async () => {
        const page = await openWithPausedClock({ ...BASE_SCRIPT, has_pairing_password: { value: true }, pairing_unlock_status: { value: 300 }, get_pairing_qr: { value: QR } });
        await waitCalls(page, 'get_pairing_qr', 1);
        await page.clock.runFor(29000);
        assert.equal((await calls(page, 'has_pairing_password')).length, 1);
        await page.clock.runFor(1000);
        await waitCalls(page, 'get_pairing_qr', 2);
        // Once the native lock has closed, the next check shows the gate in unlock mode.
        await setScript(page, { pairing_unlock_status: { value: 0 } });
        await page.clock.runFor(30000);
        await waitFor(page, () => !document.querySelector('.pair-gate').hidden);
        assert.equal(await text(page, '.pair-gate button'), 'Unlock');
        // A check that finds the same mode leaves what the user is typing alone.
        await openDrawer(page);
        await page.locator('.pair-gate input').nth(0).fill('half typ');
        await page.clock.runFor(30000);
        await waitCalls(page, 'has_pairing_password', 4);
        await waitCalls(page, 'pairing_unlock_status', 4);
        assert.equal(await page.locator('.pair-gate input').nth(0).inputValue(), 'half typ');
        assert.equal((await calls(page, 'get_pairing_qr')).length, 2);
        await page.close();
    });

    test('the gate never takes the keyboard from the composer behind a closed drawer', async () => {
        const TASK = { resolve_task_target: { value: { kind: 'single' } }, start_task: { value: 't-1' }, unlock_pairing: { value: true }, set_pairing_password: { value: null } };
        const typeAndSend = async (page, text) => {
            await page.keyboard.type(text);
            await page.keyboard.press('Enter');
        };
        const noGateCommands = async (page) => {
            assert.deepEqual([...(await calls(page, 'unlock_pairing')), ...(await calls(page, 'set_pairing_password'))], []);
            assert.deepEqual(await gateValues(page), ['', '']);
        };
        // Right after start, with the gate in either mode.
        for (const [mode, script] of [
            ['set', { has_pairing_password: { value: false } }],
            ['unlock', { has_pairing_password: { value: true }, pairing_unlock_status: { value: 0 } }],
        ]) {
            const page = await openWithPausedClock({ ...BASE_SCRIPT, ...TASK, ...script });
            await waitFor(page, () => !document.querySelector('.pair-gate').hidden);
            await page.clock.runFor(500);
            assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt', mode);
            await typeAndSend(page, 'open the calculator');
            await waitCalls(page, 'start_task', 1);
            assert.deepEqual((await calls(page, 'start_task')).map((c) => c.args.instruction), ['open the calculator'], mode);
            await noGateCommands(page);
            await page.close();
        }

        // The unlock runs out while the user types a task.
        const page = await openWithPausedClock({ ...BASE_SCRIPT, ...TASK, has_pairing_password: { value: true }, pairing_unlock_status: { value: 40 }, get_pairing_qr: { value: QR } });
        await waitCalls(page, 'get_pairing_qr', 1);
        await page.keyboard.type('open the ');
        await setScript(page, { pairing_unlock_status: { value: 0 } });
        await page.clock.runFor(30000);
        await waitFor(page, () => !document.querySelector('.pair-gate').hidden);
        await page.clock.runFor(500);
        await typeAndSend(page, 'calculator');
        await waitCalls(page, 'start_task', 1);
        assert.deepEqual((await calls(page, 'start_task')).map((c) => c.args.instruction), ['open the calculator']);
        await noGateCommands(page);
        // With the drawer open, a gate that a check brings back takes the focus.
        await openDrawer(page);
        await setScript(page, { pairing_unlock_status: { value: 40 } });
        await page.clock.runFor(30000);
        await waitFor(page, () => document.querySelector('.pair-gate').hidden);
        await setScript(page, { pairing_unlock_status: { value: 0 } });
        await page.clock.runFor(30000);
        await waitFor(page, () => !document.querySelector('.pair-gate').hidden);
        await page.clock.runFor(500);
        assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.pair-gate input')), true);
        await page.close();
    });

    test('a code that arrives late is dropped: after the gate returned, or after a newer request', async () => {
        const page = await openPanels({ has_pairing_password: { value: true }, pairing_unlock_status: { value: 600 }, get_pairing_qr: 'defer' });
        await openDrawer(page);
        await waitCalls(page, 'get_pairing_qr', 1);
        await page.locator('#password-bar button', { hasText: 'Change' }).click();
        await settle(page, 'get_pairing_qr', { value: QR });
        // Let the answer reach the page, then look: the gate still covers only the ghost code.
        await page.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
        const g = await gate(page);
        assert.deepEqual([g.shown, g.ghost], [true, true]);
        assert.equal(await page.locator('.qr-slot img').count(), 0);
        assert.deepEqual(await texts(page, '.pair-addrs > *'), []);

        // Two requests in flight: only the newer one's answer is shown.
        await page.locator('.pair-gate input').nth(0).fill('abcd');
        await page.locator('.pair-gate input').nth(1).fill('abcd');
        await setScript(page, { set_pairing_password: { value: null } });
        await page.locator('.pair-gate button').click();
        await waitCalls(page, 'get_pairing_qr', 2);
        await page.locator('.pair-actions button', { hasText: 'Regenerate' }).click();
        await waitCalls(page, 'get_pairing_qr', 3);
        await settle(page, 'get_pairing_qr', { value: { ...QR, data_url: qrDataUrl(99), addrs: ['192.168.1.99:1'] } });
        await settle(page, 'get_pairing_qr', { value: QR });
        await waitFor(page, () => document.querySelector('.qr-slot img') !== null);
        await page.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
        assert.equal(await page.locator('.qr-slot img').getAttribute('src'), QR.data_url);
        assert.deepEqual(await texts(page, '.pair-addrs .chip-mono'), QR.addrs);
        await closePage(page);
    });
});

describe('the device list', () => {
    const device = (n, extra = {}) => ({ device_id: `dev-${n}`, name: `Phone ${n}`, pubkey_b64: `key${n}==`, connected: false, device_type: 'phone', ...extra });
    const THREE = [
        device(1, { name: 'Work phone', connected: true }),
        device(2, { name: 'Kitchen tablet', device_type: 'tablet' }),
        device(3, { name: XSS, device_type: 'watch' }),
    ];
    const rows = (page) =>
        page.evaluate(() =>
            [...document.querySelectorAll('.device-row')].map((r) => ({
                key: r.dataset.pubkey,
                name: r.querySelector('.device-name-field').value,
                status: r.querySelector('.device-status').textContent,
                type: r.querySelector('select').value,
                connected: r.classList.contains('connected'),
            })),
        );

    test('rows, counts, renames, types and removal', async () => {
        const page = await openPanels({ list_devices: { value: THREE }, rename_device: { value: null }, set_device_type: { value: null }, unpair_device: { value: true } });
        await openDrawer(page);
        await waitFor(page, () => document.querySelectorAll('.device-row').length === 3);
        assert.equal(await visible(page, '#paired-devices'), true);
        assert.equal(await text(page, '.devices-title'), 'Paired devices');
        assert.equal(await text(page, '.devices-count'), '3 · 1 online');
        assert.deepEqual(await rows(page), [
            { key: 'key1==', name: 'Work phone', status: 'Connected·PhoneTabletOther', type: 'phone', connected: true },
            { key: 'key2==', name: 'Kitchen tablet', status: 'Offline·PhoneTabletOther', type: 'tablet', connected: false },
            { key: 'key3==', name: XSS, status: 'Offline·PhoneTabletOther', type: 'phone', connected: false },
        ]);
        assert.equal(await page.locator('.device-name-field').first().getAttribute('aria-label'), 'Device name');
        assert.equal(await page.locator('.device-remove').first().getAttribute('title'), 'Remove device');
        await page.evaluate(() => document.querySelector('.devices-block').scrollIntoView());
        await page.locator('.device-row').nth(1).hover();
        await shot(page, 'devices');

        // Rename on leaving the field, trimmed; Enter leaves it; an emptied name is not sent.
        await page.locator('.device-name-field').nth(1).fill('  Kitchen tab  ');
        await page.locator('.pair-caption').click();
        await waitCalls(page, 'rename_device', 1);
        await page.locator('.device-name-field').nth(0).fill('Slate');
        await page.locator('.device-name-field').nth(0).press('Enter');
        await waitCalls(page, 'rename_device', 2);
        await page.locator('.device-name-field').nth(2).fill('   ');
        await page.locator('.device-name-field').nth(2).blur();
        assert.deepEqual(await argsOf(page, 'rename_device'), [
            { pubkeyB64: 'key2==', name: 'Kitchen tab' },
            { pubkeyB64: 'key1==', name: 'Slate' },
        ]);

        await page.locator('.device-row').nth(2).locator('select').selectOption('tablet');
        await waitCalls(page, 'set_device_type', 1);
        assert.deepEqual(await argsOf(page, 'set_device_type'), [{ pubkeyB64: 'key3==', deviceType: 'tablet' }]);

        // Remove without asking, then a fresh list; a failed removal refreshes nothing.
        await clearCalls(page);
        await page.locator('.device-row').nth(1).hover();
        await page.locator('.device-row').nth(1).locator('.device-remove').click();
        await waitFor(page, () => {
            const names = window.__fake.calls.map((c) => c.command);
            return names.lastIndexOf('list_devices') > names.indexOf('unpair_device') && names.includes('unpair_device');
        });
        assert.deepEqual(await argsOf(page, 'unpair_device'), [{ pubkeyB64: 'key2==' }]);
        await setScript(page, { unpair_device: { error: 'cannot write config' } });
        await page.evaluate(() => (window.__fake.calls.length = 0));
        await page.locator('.device-row').nth(0).hover();
        await page.locator('.device-row').nth(0).locator('.device-remove').click();
        await waitCalls(page, 'unpair_device', 1);
        assert.deepEqual((await calls(page)).map((c) => c.command).filter((c) => c !== 'list_devices' && c !== 'has_pairing_password' && c !== 'pairing_unlock_status'), ['unpair_device']);
        await assertInert(page);
        await closePage(page);
    });

    test('the pushed roster rebuilds the block; an edit in progress survives; collapsing is remembered', async () => {
        const page = await openPanels({ list_devices: 'defer' }, { storage: { 'pelora.devices.collapsed': '1' } });
        await openDrawer(page);
        await waitCalls(page, 'list_devices', 1);
        assert.equal(await visible(page, '#paired-devices'), false);
        await push(page, 'devices://changed', [device(1, { connected: true })]);
        await waitText(page, '.devices-count', 'online');
        assert.equal(await page.evaluate(() => document.querySelector('.devices-block').classList.contains('collapsed')), true);
        assert.equal(await visible(page, '.device-list'), false);
        await page.locator('.devices-header').click();
        assert.equal(await visible(page, '.device-list'), true);
        assert.equal(await page.evaluate(() => localStorage.getItem('pelora.devices.collapsed')), '0');
        await page.locator('.devices-header').click();
        assert.equal(await page.evaluate(() => localStorage.getItem('pelora.devices.collapsed')), '1');
        await page.locator('.devices-header').click();

        await push(page, 'devices://changed', [device(1)]);
        await waitText(page, '.devices-count', 'offline');
        // A slow answer that arrives last decides.
        await settle(page, 'list_devices', { value: [device(1, { connected: true }), device(2, { connected: true })] });
        await waitText(page, '.devices-count', '2 · 2 online');

        // The name being typed keeps its text and focus across a rebuild, and is not sent by it.
        await page.locator('.device-name-field').nth(1).fill('Half a na');
        await push(page, 'devices://changed', [device(1), device(2), device(3)]);
        await waitText(page, '.devices-count', '3 · 0 online');
        assert.equal(await page.locator('.device-name-field').nth(1).inputValue(), 'Half a na');
        assert.equal(await page.evaluate(() => document.activeElement.closest('.device-row')?.dataset.pubkey), 'key2==');
        assert.deepEqual(await calls(page, 'rename_device'), []);

        await push(page, 'devices://changed', []);
        await waitFor(page, () => document.getElementById('paired-devices').hidden);
        assert.equal(await page.locator('.device-row').count(), 0);
        await closePage(page);
    });

    test('a rebuild keeps the keyboard on the same control; an unchanged list rebuilds nothing', async () => {
        // The periodic checks stay unanswered; the roster comes only as pushed here.
        const page = await openPanels({ list_devices: 'defer' });
        await openDrawer(page);
        await push(page, 'devices://changed', THREE);
        await waitFor(page, () => document.querySelectorAll('.device-row').length === 3);
        const focused = () =>
            page.evaluate(() => {
                const a = document.activeElement;
                return [a.closest('.device-row')?.dataset.pubkey ?? null, a.className];
            });
        // The answer of a periodic check that changed nothing leaves the very same rows in place.
        await page.evaluate(() => (document.querySelector('.device-row').__mark = 1));
        await push(page, 'devices://changed', THREE);
        await push(page, 'devices://changed', structuredClone(THREE));
        assert.equal(await page.evaluate(() => document.querySelector('.device-row').__mark), 1);

        const changes = [
            ['.device-type-select', 'key2==', [device(1, { name: 'Work phone' }), ...THREE.slice(1)]],
            ['.device-remove', 'key3==', THREE],
            ['.device-name-field', 'key1==', [device(1, { name: 'Work phone', connected: true }), device(3, { name: XSS, device_type: 'watch' })]],
        ];
        for (const [control, key, list] of changes) {
            await page.locator(`.device-row[data-pubkey="${key}"] ${control}`).focus();
            await push(page, 'devices://changed', list);
            await waitFor(page, (n) => document.querySelectorAll('.device-row').length === n, list.length);
            await waitFor(page, () => document.querySelector('.device-row').__mark === undefined);
            assert.deepEqual(await focused(page), [key, control.slice(1)], control);
            await page.evaluate(() => (document.querySelector('.device-row').__mark = 1));
        }
        // Keyboard use goes on from there: the focused remove button removes its device.
        await setScript(page, { unpair_device: { value: true } });
        await page.locator('.device-row[data-pubkey="key3=="] .device-remove').focus();
        await push(page, 'devices://changed', THREE);
        await waitFor(page, () => document.querySelectorAll('.device-row').length === 3);
        await page.keyboard.press('Enter');
        await waitCalls(page, 'unpair_device', 1);
        assert.deepEqual(await argsOf(page, 'unpair_device'), [{ pubkeyB64: 'key3==' }]);
        await closePage(page);
    });

    test('the list is asked for every 4 seconds', async () => {
        const page = await openWithPausedClock(BASE_SCRIPT);
        await waitCalls(page, 'list_devices', 1);
        await page.clock.runFor(3900);
        assert.equal((await calls(page, 'list_devices')).length, 1);
        await page.clock.runFor(100);
        await waitCalls(page, 'list_devices', 2);
        await page.clock.runFor(8000);
        await waitCalls(page, 'list_devices', 4);
        await page.close();
    });
});

describe('the history panel', () => {
    const NOW = Date.now();
    const entry = (extra) => ({
        at: NOW - 300000,
        ended: NOW - 225000,
        instruction: 'Set an alarm for 6 PM',
        status: 'done',
        summary: 'Alarm set for 18:00.',
        origin: 'Work phone',
        origin_id: 'dev-phone-0123456789abcdef0123',
        target: 'phone',
        target_device: 'Work phone',
        target_device_id: 'dev-phone-0123456789abcdef0123',
        steps: 1,
        artifacts: [],
        ...extra,
    });
    const ENTRIES = [
        entry({}),
        entry({
            at: Date.UTC(2026, 0, 5, 8, 0),
            ended: Date.UTC(2026, 0, 5, 7, 59),
            instruction: XSS,
            status: 'failed',
            summary: `model_error: ${XSS}`,
            origin: 'This desktop',
            origin_id: null,
            target: 'desktop',
            target_device: null,
            target_device_id: null,
            steps: 4,
            artifacts: [{ kind: 'file' }, { kind: 'text' }],
        }),
        entry({ instruction: 'Summarise my downloads', status: 'cancelled', summary: '', origin: 'Schedule', origin_id: null, target: 'phone', target_device: null, target_device_id: null, steps: 0, artifacts: [{ kind: 'file' }] }),
        entry({ instruction: 'Odd one', status: 'unknown', summary: 'Kitchen tablet said no', target_device: 'Kitchen tablet', target_device_id: null, steps: 12, at: NOW - 100000, ended: NOW - 10000 }),
    ];
    const cards = (page) =>
        page.evaluate(() =>
            [...document.querySelectorAll('#hist-list .hist-entry')].map((c) => ({
                status: c.querySelector('.hist-status').textContent,
                kind: c.querySelector('.hist-status').className,
                time: c.querySelector('.hist-time').textContent,
                instruction: c.querySelector('.hist-instruction').textContent,
                route: [...c.querySelector('.hist-route').children].map((n) => (n.classList.contains('id-chip') ? `[${n.textContent}|${n.title}]` : n.textContent)).join(' '),
                meta: c.querySelector('.hist-meta').textContent,
                summary: c.querySelector('.hist-summary')?.textContent ?? null,
            })),
        );
    const listNote = (page) => text(page, '#hist-list');
    const search = async (page, query, status) => {
        await page.locator('#hist-search').fill(query);
        if (status) await page.locator('#hist-filter').selectOption(status);
    };

    test('entries newest first, with search, filter and reloads', async () => {
        const page = await openPanels({ list_history: 'defer' });
        assert.equal(await listNote(page), 'Loading…');
        await waitCalls(page, 'list_history', 1);
        assert.deepEqual(await argsOf(page, 'list_history'), [{ limit: 200 }]);
        await settle(page, 'list_history', { value: ENTRIES });
        await waitFor(page, () => document.querySelectorAll('#hist-list .hist-entry').length === 4);
        const shown = await cards(page);
        assert.deepEqual(shown.map((c) => [c.status, c.kind]), [
            ['Succeeded', 'hist-status good'],
            ['Failed', 'hist-status bad'],
            ['Cancelled', 'hist-status cancelled'],
            ['Failed', 'hist-status bad'],
        ]);
        assert.match(shown[0].time, /^\d{2}:\d{2}( [AP]M)?$/);
        assert.match(shown[1].time, /^(Jan 5|5 Jan) · \d{2}:\d{2}( [AP]M)?$/);
        assert.deepEqual(shown.map((c) => c.instruction), ['Set an alarm for 6 PM', XSS, 'Summarise my downloads', 'Odd one']);
        assert.deepEqual(shown.map((c) => c.route), [
            'Work phone [dev-phone-0123456789abcdef0123|Device id]  Work phone [dev-phone-0123456789abcdef0123|Device id]',
            'This desktop  This desktop',
            'Schedule  Phone',
            'Work phone [dev-phone-0123456789abcdef0123|Device id]  Kitchen tablet',
        ]);
        assert.deepEqual(shown.map((c) => c.meta), ['1 step · 1m 15s', '4 steps · 0s · 2 files', '0 steps · 1m 15s · 1 file', '12 steps · 1m 30s']);
        assert.deepEqual(shown.map((c) => c.summary), ['Alarm set for 18:00.', `model_error: ${XSS}`, null, 'Kitchen tablet said no']);
        const chip = await page.locator('.id-chip').first().boundingBox();
        assert.ok(chip.width <= 90, `the id chip is cut at 90 px (${chip.width})`);
        await page.locator('#hist-btn').click();
        await waitCalls(page, 'list_history', 2);
        await settle(page, 'list_history', { value: ENTRIES });
        await shot(page, 'history');

        // Search: case-insensitive over instruction, summary, origin and target device, not ids.
        const instructions = async () => (await cards(page)).map((c) => c.instruction);
        await search(page, '  ALARM ');
        assert.deepEqual(await instructions(), ['Set an alarm for 6 PM']);
        await search(page, 'kitchen');
        assert.deepEqual(await instructions(), ['Odd one']);
        await search(page, 'schedule');
        assert.deepEqual(await instructions(), ['Summarise my downloads']);
        await search(page, 'work phone');
        assert.deepEqual(await instructions(), ['Set an alarm for 6 PM', 'Odd one']);
        await search(page, 'model_error');
        assert.deepEqual(await instructions(), [XSS]);
        await search(page, '0123456789abcdef');
        assert.equal(await listNote(page), 'Nothing matches that.');
        assert.deepEqual(await texts(page, '#hist-filter option'), ['All', 'Succeeded', 'Failed', 'Cancelled']);
        await search(page, '', 'failed');
        assert.deepEqual(await instructions(), [XSS]);
        await search(page, '', 'cancelled');
        assert.deepEqual(await instructions(), ['Summarise my downloads']);
        await search(page, 'alarm', 'cancelled');
        assert.equal(await listNote(page), 'Nothing matches that.');

        // Reloads: the panel button, "Refresh" and every task end; the search stays while closed.
        await search(page, '', 'done');
        await page.keyboard.press('Escape');
        await page.locator('#hist-btn').click();
        await waitCalls(page, 'list_history', 3);
        await settle(page, 'list_history', { value: [...ENTRIES, entry({ instruction: 'Newer' })] });
        await waitFor(page, () => document.querySelectorAll('#hist-list .hist-entry').length === 2);
        assert.equal(await page.locator('#hist-filter').inputValue(), 'done');
        await page.locator('#hist-refresh').click();
        await waitCalls(page, 'list_history', 4);
        await settle(page, 'list_history', { error: 'boom' });
        await waitFor(page, () => document.getElementById('hist-list').textContent === 'No tasks yet. Run one and it will appear here.');
        await push(page, 'task://done', { task_id: 'x', success: true, summary: '', steps_used: 0, artifacts: [] });
        await waitCalls(page, 'list_history', 5);
        await settle(page, 'list_history', { value: Array.from({ length: 250 }, (_, n) => entry({ instruction: `Task ${n}` })) });
        await waitFor(page, () => document.querySelectorAll('#hist-list .hist-entry').length === 200);
        await search(page, '', 'all');
        await assertInert(page);
        await closePage(page);
    });

    test('a task that just ended appears once its line is written', async () => {
        const page = await openWithPausedClock({ ...BASE_SCRIPT, list_history: 'defer' });
        const pending = () => page.evaluate(() => window.__fake.pendingCount('list_history'));
        await waitCalls(page, 'list_history', 1);
        await settle(page, 'list_history', { value: ENTRIES });
        await waitFor(page, () => document.querySelectorAll('#hist-list .hist-entry').length === 4);
        // The end is announced before the native side writes its line: the first reload misses it.
        await push(page, 'task://done', { task_id: 't-new', success: true, summary: 'Done.', steps_used: 1, artifacts: [] });
        await waitCalls(page, 'list_history', 2);
        await settle(page, 'list_history', { value: ENTRIES });
        await page.clock.runFor(150);
        await waitCalls(page, 'list_history', 3);
        await settle(page, 'list_history', { value: [entry({ id: 't-new', instruction: 'Just ended' }), ...ENTRIES] });
        await waitFor(page, () => document.querySelector('#hist-list .hist-instruction')?.textContent === 'Just ended');
        // Found: no more reloads.
        await page.clock.runFor(20000);
        assert.equal((await calls(page, 'list_history')).length, 3);
        assert.equal(await pending(), 0);

        // An entry that never comes (an unwritable history) stops the looking after a few tries.
        await push(page, 'task://done', { task_id: 't-lost', success: false, summary: 'x', steps_used: 0, artifacts: [] });
        for (let n = 4; n <= 20; n++) {
            await page.clock.runFor(5000);
            if ((await pending()) === 0) break;
            await settle(page, 'list_history', { value: ENTRIES });
        }
        const tries = (await calls(page, 'list_history')).length - 3;
        assert.ok(tries >= 3 && tries <= 8, `${tries} loads`);
        await page.clock.runFor(60000);
        assert.equal((await calls(page, 'list_history')).length - 3, tries);
        await page.close();
    });

    test('clearing asks first, with the pairing password when one is set', async () => {
        const page = await openPanels({ list_history: { value: ENTRIES }, history_clear_needs_password: { value: false }, clear_history: { value: null } });
        await page.locator('#hist-btn').click();
        await waitFor(page, () => document.querySelectorAll('#hist-list .hist-entry').length === 4);

        // Cancelled: nothing is sent.
        await page.locator('#hist-clear').click();
        await waitFor(page, () => document.querySelector('.modal-scrim.open') !== null);
        assert.equal(await text(page, '.modal-title'), 'Clear task history?');
        assert.equal(await text(page, '.modal-body'), 'Erases the record of every task on this machine. It cannot be undone, and there is no copy anywhere else.');
        assert.equal(await text(page, '.modal .btn-danger'), 'Clear history');
        assert.equal(await page.locator('.modal input').count(), 0);
        await page.locator('.modal .btn-ghost').click();
        await waitFor(page, () => document.querySelector('.modal-scrim') === null);
        assert.deepEqual(await calls(page, 'clear_history'), []);

        // Without a password: no password key at all, then a reload.
        const loads = (await calls(page, 'list_history')).length;
        await page.locator('#hist-clear').click();
        await page.locator('.modal .btn-danger').click();
        await waitCalls(page, 'clear_history', 1);
        await waitCalls(page, 'list_history', loads + 1);
        assert.equal(JSON.stringify((await calls(page, 'clear_history'))[0].args), '{}');

        // With one: the field must be filled, and its text is sent.
        await setScript(page, { history_clear_needs_password: { value: true } });
        await page.locator('#hist-clear').click();
        await waitFor(page, () => document.querySelector('.modal-scrim.open input') !== null);
        assert.equal(await text(page, '.modal .field-label'), 'Pairing password');
        assert.equal(await page.locator('.modal input').getAttribute('placeholder'), 'The password devices pair with');
        await page.locator('.modal .btn-danger').click();
        assert.equal(await text(page, '.modal-error'), 'Enter the password to continue.');
        await shot(page, 'history-clear');
        await page.locator('.modal input').fill('secret pw');
        await page.locator('.modal input').press('Enter');
        await waitCalls(page, 'clear_history', 2);
        assert.deepEqual((await calls(page, 'clear_history'))[1].args, { password: 'secret pw' });

        // A refusal is shown in a second dialog, and the list is not reloaded.
        await setScript(page, { clear_history: { error: `That password is not right. ${XSS}` } });
        await page.waitForFunction(() => document.querySelector('.modal-scrim') === null);
        const before = (await calls(page, 'list_history')).length;
        await page.locator('#hist-clear').click();
        await waitFor(page, () => document.querySelector('.modal-scrim.open input') !== null);
        await page.locator('.modal input').fill('wrong');
        await page.locator('.modal .btn-danger').click();
        await waitFor(page, () => document.querySelector('.modal-scrim.open .modal-title')?.textContent === 'History not cleared');
        assert.equal(await text(page, '.modal-body'), `That password is not right. ${XSS}`);
        assert.deepEqual(await texts(page, '.modal-actions button'), ['Close', 'OK']);
        await page.locator('.modal .btn-primary').click();
        await waitFor(page, () => document.querySelector('.modal-scrim') === null);
        assert.equal((await calls(page, 'list_history')).length, before);

        // A failed question counts as no password.
        await setScript(page, { history_clear_needs_password: { error: 'x' } });
        await page.locator('#hist-clear').click();
        await waitFor(page, () => document.querySelector('.modal-scrim.open') !== null);
        assert.equal(await page.locator('.modal input').count(), 0);
        await page.keyboard.press('Escape');
        await assertInert(page);
        await closePage(page);
    });
});

describe('the scheduler panel', () => {
    const schedule = (id, extra) => ({
        id,
        instruction: `Task ${id}`,
        target: 'phone',
        autopilot: false,
        next_run_ms: Date.UTC(2030, 0, 1),
        repeat: { kind: 'once' },
        status: 'pending',
        created_at: 0,
        last_run_ms: null,
        last_result: null,
        last_steps: null,
        run_count: 0,
        creator_device: null,
        ...extra,
    });
    const LONG = `${'x'.repeat(55)}${XSS}${'y'.repeat(100 - 55 - XSS.length)}`;
    const LIST = [
        schedule('s-late', { instruction: XSS, next_run_ms: Date.UTC(2030, 5, 1, 9, 30), status: 'running', autopilot: true, repeat: { kind: 'every_minutes', minutes: 30 } }),
        schedule('s-done', { next_run_ms: Date.UTC(2029, 0, 1), status: 'done', target: 'desktop', repeat: { kind: 'daily' }, last_result: LONG }),
        schedule('s-first', { next_run_ms: Date.UTC(2028, 0, 1), status: 'failed', repeat: { kind: 'weekdays' }, last_result: 'interrupted: the program ended during the run' }),
        schedule('s-mid', { next_run_ms: Date.UTC(2029, 6, 1), repeat: { kind: 'yearly' }, last_result: '' }),
    ];
    const items = (page) =>
        page.evaluate(() =>
            [...document.querySelectorAll('#sched-list .sched-item')].map((c) => ({
                id: c.dataset.id,
                chip: c.querySelector('.status-chip').textContent,
                chipClass: c.querySelector('.status-chip').className,
                when: c.querySelector('.sched-when').textContent,
                instruction: c.querySelector('.sched-instruction').textContent,
                meta: c.querySelector('.sched-meta').textContent,
            })),
        );
    const form = (page) =>
        page.evaluate(() => ({
            task: document.getElementById('sched-task').value,
            target: document.getElementById('sched-target').value,
            repeat: document.getElementById('sched-repeat').value,
            date: document.getElementById('sched-date').value,
            time: document.getElementById('sched-time').value,
            autopilot: document.getElementById('sched-autopilot').classList.contains('on'),
            hint: document.getElementById('sched-hint').textContent,
            message: document.getElementById('sched-message').textContent,
            messageClass: document.getElementById('sched-message').className,
            banner: !document.getElementById('sched-banner').hidden,
            ready: document.getElementById('sched-banner').classList.contains('ready'),
            title: document.querySelector('.banner-title').textContent,
            sub: document.querySelector('.banner-sub').textContent,
            runNow: !document.getElementById('sched-run-now').hidden,
            open: document.body.classList.contains('sched-open'),
        }));
    // The moment of the form's fields, read the way the page reads local dates.
    const fieldsMs = (page) =>
        page.evaluate(() => new Date(`${document.getElementById('sched-date').value}T${document.getElementById('sched-time').value}`).getTime());
    const localMs = (page, y, mo, d, h, mi) => page.evaluate((a) => new Date(...a).getTime(), [y, mo, d, h, mi]);

    test('the form creates a schedule from its fields', async () => {
        const page = await openPanels({ create_schedule: { value: schedule('new') } });
        await page.locator('#sched-btn').click();
        assert.deepEqual(await texts(page, '#sched-scroll .field-label'), ['Task', 'Runs on', 'Repeat', 'Runs at']);
        assert.equal(await page.locator('#sched-task').getAttribute('placeholder'), 'e.g. Open Clock and set an alarm for 6 PM');
        assert.deepEqual(await texts(page, '#sched-target option'), ['Phone', 'Desktop']);
        assert.deepEqual(await texts(page, '#sched-repeat option'), ['Once', 'Hourly', 'Daily', 'Weekdays', 'Weekly']);
        assert.deepEqual(await texts(page, '.quick-btn'), ['in 15m', 'in 1h', 'tomorrow']);
        assert.equal(await text(page, '.sched-switch .switch-title'), 'Run in autopilot');
        assert.equal(await text(page, '.sched-switch .switch-desc'), 'This task auto-approves its own confirmations.');
        assert.equal(await text(page, '#sched-submit'), 'Schedule task');
        let f = await form(page);
        assert.deepEqual([f.task, f.target, f.repeat, f.autopilot, f.banner], ['', 'phone', 'once', true, false]);
        assert.match(f.date, /^\d{4}-\d{2}-\d{2}$/);
        assert.match(f.time, /^\d{2}:\d{2}$/);
        const drift = (await fieldsMs(page)) - (Date.now() + 3600000);
        assert.ok(drift <= 0 && drift > -120000, `the fields start an hour from now (${drift} ms off)`);
        assert.match(f.hint, /^\w{3}, .+ · in (59 min|1 h)$/);
        assert.equal(await text(page, '#sched-list'), 'No scheduled tasks yet.');

        // An empty task sends nothing.
        await page.locator('#sched-task').fill('   ');
        await page.locator('#sched-submit').click();
        f = await form(page);
        assert.deepEqual([f.message, f.messageClass], ['Enter a task first.', 'result-line bad']);
        assert.deepEqual(await calls(page, 'create_schedule'), []);

        await page.locator('#sched-task').fill('  water the plants  ');
        await page.locator('#sched-target').selectOption('desktop');
        await page.locator('#sched-repeat').selectOption('weekly');
        await page.locator('#sched-date').fill('2030-01-02');
        await page.locator('#sched-time').fill('07:30');
        await page.locator('#sched-autopilot').click();
        assert.match((await form(page)).hint, / · in \d+ d$/);
        const listed = (await calls(page, 'list_schedules')).length;
        await page.locator('#sched-submit').click();
        await waitText(page, '#sched-message', 'Scheduled.');
        const [{ schedule: sent }] = await argsOf(page, 'create_schedule');
        assert.deepEqual(sent, { instruction: 'water the plants', target: 'desktop', at_ms: await localMs(page, 2030, 0, 2, 7, 30), repeat: { kind: 'weekly' }, autopilot: false });
        assert.deepEqual(Object.keys(sent), ['instruction', 'target', 'at_ms', 'repeat', 'autopilot']);
        f = await form(page);
        assert.deepEqual([f.task, f.target, f.repeat, f.date, f.time, f.autopilot, f.messageClass], ['', 'desktop', 'weekly', '2030-01-02', '07:30', false, 'result-line good']);
        await waitCalls(page, 'list_schedules', listed + 1);

        // A cleared date schedules one hour from now; a past time is accepted.
        await page.locator('#sched-task').fill('soon');
        await page.locator('#sched-date').fill('');
        const before = Date.now();
        await page.locator('#sched-submit').click();
        await waitCalls(page, 'create_schedule', 2);
        const at = (await argsOf(page, 'create_schedule'))[1].schedule.at_ms;
        assert.ok(at >= before + 3600000 && at <= Date.now() + 3600000, 'an hour from now');
        await page.locator('#sched-date').fill('2020-03-04');
        assert.equal((await form(page)).hint.split(' · ').at(-1), 'in the past — it will run at the next slot');
        await page.locator('#sched-task').fill('late');
        await page.locator('#sched-submit').click();
        await waitCalls(page, 'create_schedule', 3);
        assert.equal((await argsOf(page, 'create_schedule'))[2].schedule.at_ms, await localMs(page, 2020, 2, 4, 7, 30));

        // The quick buttons.
        for (const [label, expected] of [['in 15m', /in 1[45] min$/], ['in 1h', /in (59 min|1 h)$/], ['tomorrow', /in (24 h|1 d)$/]]) {
            await page.locator('.quick-btn', { hasText: label }).click();
            assert.match((await form(page)).hint, expected, label);
        }

        await setScript(page, { create_schedule: { error: "unknown target 'Desktop'" } });
        await page.locator('#sched-task').fill('x');
        await page.locator('#sched-submit').click();
        await waitText(page, '#sched-message', "unknown target 'Desktop'");
        assert.equal((await form(page)).messageClass, 'result-line bad');
        assert.equal((await form(page)).task, 'x');
        await closePage(page);
    });

    test('the suggested time is made afresh when the panel opens after it has passed', async () => {
        const page = await openWithPausedClock({ ...BASE_SCRIPT });
        await waitFor(page, () => document.getElementById('sched-date')?.value !== '');
        const now = () => page.evaluate(() => Date.now());
        const open = async () => {
            await page.locator('#sched-btn').click();
            await waitFor(page, () => document.body.classList.contains('sched-open'));
        };
        const close = () => page.keyboard.press('Escape');
        const start = await fieldsMs(page);
        assert.equal(start, Math.floor(((await now()) + 3600000) / 60000) * 60000);

        // Days later: the suggestion lies in the past, and opening the panel renews it.
        await page.clock.fastForward(3 * 86400000);
        await open();
        let f = await form(page);
        assert.equal(await fieldsMs(page), Math.floor(((await now()) + 3600000) / 60000) * 60000);
        assert.match(f.hint, / · in (59 min|1 h)$/);
        await close();

        // Not yet passed: the fields stay, and the hint counts from now.
        await page.clock.fastForward(30 * 60000);
        await open();
        assert.match((await form(page)).hint, / · in (29|30|31) min$/);
        await close();

        // A time the user chose is the user's, even once it has passed.
        await open();
        await page.locator('.quick-btn', { hasText: 'in 15m' }).click();
        const chosen = await fieldsMs(page);
        await close();
        await page.clock.fastForward(2 * 3600000);
        await open();
        f = await form(page);
        assert.equal(await fieldsMs(page), chosen);
        assert.equal(f.hint.split(' · ').at(-1), 'in the past — it will run at the next slot');
        await close();

        // So is a draft's time.
        const past = (await now()) - 3 * 3600000;
        await page.evaluate((atMs) => document.dispatchEvent(new CustomEvent('pelora:schedule-draft', { detail: { draft: { task: 'x' }, atMs, fromAuto: false } })), past);
        await waitFor(page, () => document.body.classList.contains('sched-open'));
        assert.equal(await fieldsMs(page), Math.floor(past / 60000) * 60000);
        await page.close();
    });

    test('the list is sorted, follows the broadcasts and deletes', async () => {
        const page = await openPanels({ list_schedules: { value: LIST }, cancel_schedule: { value: true } });
        await page.locator('#sched-btn').click();
        await waitFor(page, () => document.querySelectorAll('#sched-list .sched-item').length === 4);
        const shown = await items(page);
        assert.deepEqual(shown.map((s) => s.id), ['s-first', 's-done', 's-mid', 's-late']);
        assert.deepEqual(shown.map((s) => [s.chip, s.chipClass]), [
            ['FAILED', 'status-chip status-failed'],
            ['DONE', 'status-chip status-done'],
            ['PENDING', 'status-chip status-pending'],
            ['RUNNING', 'status-chip status-running'],
        ]);
        assert.equal(shown[0].when, 'failed');
        assert.equal(shown[1].when, 'done');
        assert.match(shown[2].when, /^(Jul 1|1 Jul), \d{2}:\d{2}( [AP]M)?$/);
        assert.equal(shown[3].instruction, XSS);
        assert.deepEqual(shown.map((s) => s.meta), [
            'phone · weekdays · last: interrupted: the program ended during the run',
            `desktop · daily · last: ${LONG.slice(0, 60)}…`,
            'phone · once · last: ',
            'phone · autopilot · every 30m',
        ]);
        assert.equal(await page.locator('.sched-delete').first().getAttribute('title'), 'Delete');
        assert.equal(await page.locator('.sched-delete').first().textContent(), '✕');

        await push(page, 'schedules://changed', [LIST[0]]);
        await waitFor(page, () => document.querySelectorAll('#sched-list .sched-item').length === 1);
        await setScript(page, { list_schedules: { value: [] } });
        await page.locator('.sched-delete').click();
        await waitFor(page, () => document.getElementById('sched-list').textContent === 'No scheduled tasks yet.');
        assert.deepEqual(await argsOf(page, 'cancel_schedule'), [{ id: 's-late' }]);
        const order = (await calls(page)).map((c) => c.command).filter((c) => c === 'cancel_schedule' || c === 'list_schedules');
        assert.deepEqual(order.slice(-2), ['cancel_schedule', 'list_schedules']);

        // A failed delete says why; a failed list leaves the list as it was.
        await push(page, 'schedules://changed', LIST);
        await waitFor(page, () => document.querySelectorAll('#sched-list .sched-item').length === 4);
        await setScript(page, { cancel_schedule: { error: `cannot write config: ${XSS}` }, list_schedules: { error: 'gone' } });
        await page.locator('.sched-delete').first().click();
        await waitText(page, '#sched-message', `cannot write config: ${XSS}`);
        assert.equal((await form(page)).messageClass, 'result-line bad');
        assert.equal(await page.locator('#sched-list .sched-item').count(), 4);
        await assertInert(page);
        await closePage(page);
    });

    test('drafts from the chat fill the form; "Run now instead" hands the task back', async () => {
        const page = await openPanels({ list_schedules: { value: LIST.slice(1) } });
        await page.evaluate(() => {
            window.__runNow = [];
            document.addEventListener('pelora:run-now', (e) => window.__runNow.push(e.detail));
        });
        const dispatch = (name, detail) => page.evaluate(([n, d]) => document.dispatchEvent(new CustomEvent(n, { detail: d })), [name, detail]);
        await page.locator('#sched-btn').click();
        await page.locator('#sched-task').fill('old');
        await page.locator('#sched-submit').click();
        await waitText(page, '#sched-message', 'unknown command create_schedule');
        await page.keyboard.press('Escape');
        await dispatch('pelora:schedule-loading', { task: 'water the plants at 7pm daily' });
        let f = await form(page);
        assert.deepEqual(
            [f.task, f.banner, f.ready, f.title, f.sub, f.runNow, f.message, f.open],
            ['water the plants at 7pm daily', true, false, 'Reading your task…', 'Filling in the schedule for you.', false, '', true],
        );
        await shot(page, 'scheduler-reading');

        const atMs = await localMs(page, 2031, 4, 6, 19, 0);
        const draft = { is_schedule: true, task: 'water the plants', target: 'desktop', date: null, time: '19:00', in_minutes: null, repeat: 'daily', autopilot: false };
        await watchFlash(page, 'sched-submit');
        await dispatch('pelora:schedule-draft', { draft, atMs, fromAuto: false });
        f = await form(page);
        assert.deepEqual(
            [f.task, f.target, f.repeat, f.date, f.time, f.autopilot, f.banner, f.ready, f.title, f.sub, f.runNow],
            ['water the plants', 'desktop', 'daily', '2031-05-06', '19:00', false, true, true, 'Scheduled task detected', 'Review the details and confirm.', false],
        );
        assert.deepEqual(await flashed(page, 'sched-submit'), {});
        await shot(page, 'scheduler');
        await waitFor(page, () => !document.getElementById('sched-submit').classList.contains('flash'));

        // Nulls keep the fields; a repeat the selector lacks leaves it without a choice and sends "once".
        await dispatch('pelora:schedule-draft', { draft: { ...draft, task: 'feed the cat', target: null, repeat: 'fortnightly', autopilot: null }, atMs: null, fromAuto: false });
        f = await form(page);
        assert.deepEqual([f.task, f.target, f.repeat, f.date, f.time, f.autopilot], ['feed the cat', 'desktop', '', '2031-05-06', '19:00', false]);
        await setScript(page, { create_schedule: { value: schedule('new') } });
        await page.locator('#sched-submit').click();
        await waitText(page, '#sched-message', 'Scheduled.');
        assert.deepEqual((await argsOf(page, 'create_schedule'))[0].schedule.repeat, { kind: 'once' });
        assert.equal((await form(page)).banner, false);

        // A draft the chat found by itself offers to run at once instead.
        await page.keyboard.press('Escape');
        await dispatch('pelora:schedule-draft', { draft: { ...draft, task: '  call mom  ' }, atMs: null, fromAuto: true });
        f = await form(page);
        assert.deepEqual([f.sub, f.runNow, f.open], ['Review and confirm — or run it now instead.', true, true]);
        await page.locator('#sched-run-now').click();
        f = await form(page);
        assert.deepEqual([f.task, f.banner, f.open], ['', false, false]);
        assert.deepEqual(await page.evaluate(() => window.__runNow), ['call mom']);

        // With no text left, the panel closes and nothing runs.
        await dispatch('pelora:schedule-draft', { draft: { ...draft, task: null }, atMs: null, fromAuto: true });
        await page.locator('#sched-task').fill('  ');
        await page.locator('#sched-run-now').click();
        assert.equal((await form(page)).open, false);
        assert.deepEqual(await page.evaluate(() => window.__runNow), ['call mom']);
        await closePage(page);
    });
});

// Nothing the page showed ran as markup: no alert, no element with a handler attribute, and no
// image but data URLs.
async function assertInert(page) {
    assert.deepEqual(page.dialogs, []);
    const found = await page.evaluate(() => ({
        handlers: document.querySelectorAll('[onerror]').length,
        images: [...document.images].filter((i) => !i.src.startsWith('data:image/')).length,
    }));
    assert.deepEqual(found, { handlers: 0, images: 0 });
}
