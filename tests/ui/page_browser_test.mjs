// The page in headless Chromium: the bridge module against a fake native bridge, the preview backend
// on an http origin and its absence elsewhere, and the built page under its content-security policy.
// Every server is on 127.0.0.1 and started and stopped here.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
    PAGE_DIR,
    WAIT_MS,
    headerConstants,
    launchBrowser,
    openPage as openPageIn,
    originOf,
    startDistServer,
    startServer,
    stop,
} from './page_harness.mjs';

const SCREENSHOT = process.env.YELT_SCREENSHOT;

let browser;
let sourceServer;
let distServer;
let otherServer;

before(async () => {
    sourceServer = await startServer(PAGE_DIR, { cors: true });
    distServer = await startDistServer();
    // Another origin: same host, another port.
    otherServer = await startServer(PAGE_DIR, { cors: true });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    for (const server of [sourceServer, distServer, otherServer]) if (server) await stop(server);
});

const openPage = (url, options) => openPageIn(browser.context, url, options);

describe('bridge protocol', () => {
    test('the page and the native header name the same values', async () => {
        const { BRIDGE_PROTOCOL } = await import(join(PAGE_DIR, 'bridge.js'));
        const native = headerConstants('bridge_protocol.hpp');
        const page = Object.fromEntries(
            Object.entries(BRIDGE_PROTOCOL).map(([k, v]) => [`k${k[0].toUpperCase()}${k.slice(1)}`, v]),
        );
        assert.deepEqual(page, native);
    });
});

describe('with the native bridge', () => {
    const replies = {
        get_settings: JSON.stringify({ ok: true, value: { provider: 'ollama', autopilot: false } }),
        close_window: JSON.stringify({ ok: true, value: null }),
        set_settings: JSON.stringify({ ok: false, error: 'cannot write config' }),
        test_provider: { reject: 'webkit said no' },
        list_devices: 'not json',
    };

    test('commands go to the bridge as JSON texts and come back as values or error texts', async () => {
        const page = await openPage(`${originOf(sourceServer)}/index.html`, { fakeBridge: replies });
        const result = await page.evaluate(async () => {
            // Leave out what the page's own modules asked for while starting.
            window.__fake.calls.length = 0;
            const bridge = await import('/bridge.js');
            const outcome = async (p) => p.then((value) => ({ value }), (reason) => ({ reason, type: typeof reason }));
            return {
                settings: await outcome(bridge.invoke_backend('get_settings', {})),
                noArgs: await outcome(bridge.invoke_backend('close_window')),
                failed: await outcome(bridge.invoke_backend('set_settings', { settings: { provider: 'x' } })),
                rejected: await outcome(bridge.invoke_backend('test_provider', {})),
                unreadable: await outcome(bridge.invoke_backend('list_devices', {})),
                // On an http origin the bridge still wins over the preview backend.
                unknown: await outcome(bridge.invoke_backend('start_task', { instruction: 'x', target: 'auto', maxSteps: null })),
                calls: window.__fake.calls,
            };
        });
        assert.deepEqual(result.settings, { value: { provider: 'ollama', autopilot: false } });
        assert.deepEqual(result.noArgs, { value: null });
        assert.deepEqual(result.failed, { reason: 'cannot write config', type: 'string' });
        assert.deepEqual(result.rejected, { reason: 'webkit said no', type: 'string' });
        assert.deepEqual(result.unreadable, { reason: 'bridge: unreadable reply to "list_devices"', type: 'string' });
        assert.deepEqual(result.unknown, { reason: 'unknown command start_task', type: 'string' });
        assert.deepEqual(result.calls, [
            '{"command":"get_settings","args":{}}',
            '{"command":"close_window","args":{}}',
            '{"command":"set_settings","args":{"settings":{"provider":"x"}}}',
            '{"command":"test_provider","args":{}}',
            '{"command":"list_devices","args":{}}',
            '{"command":"start_task","args":{"instruction":"x","target":"auto","maxSteps":null}}',
        ]);
        page.assertNoErrors();
        await page.close();
    });

    test('pushed events reach their handlers in order, as {payload}', async () => {
        const page = await openPage(`${originOf(sourceServer)}/index.html`, { fakeBridge: replies });
        await page.evaluate(async () => {
            const bridge = await import('/bridge.js');
            const seen = (window.__seen = []);
            console.error = () => {};
            window.__stopA = await bridge.listen_backend_event('task://step', (e) => seen.push(['a', e.payload]));
            await bridge.listen_backend_event('task://step', () => {
                throw new Error('a failing handler does not stop the others');
            });
            await bridge.listen_backend_event('task://step', (e) => seen.push(['b', e.payload.step]));
            // Own keys: a "__proto__" member stays a member.
            await bridge.listen_backend_event('task://done', (e) => seen.push(['done', Object.keys(e.payload)]));
        });
        // The script the native side evaluates for each event, run outside the page's policy as
        // the web view runs it.
        const deliver = (name, payload) =>
            page.evaluate(`window.__yeltDeliverEvent(${JSON.stringify(name)},${JSON.stringify(payload)});`);
        await deliver('task://step', '{"step":1}');
        await deliver('devices://changed', '[]');
        await deliver('task://step', '{"step":2}');
        await deliver('task://done', '{"task_id":"t","__proto__":{"x":1}}');
        await deliver('task://step', 'not json');
        await page.evaluate(() => window.__stopA());
        await deliver('task://step', '{"step":3}');
        const seen = await page.evaluate(() => window.__seen);
        assert.deepEqual(seen, [
            ['a', { step: 1 }],
            ['b', 1],
            ['a', { step: 2 }],
            ['b', 2],
            ['done', ['task_id', '__proto__']],
            ['b', 3],
        ]);
        page.assertNoErrors();
        await page.close();
    });

    test('a primary press on the drag region or the border asks the window to move or resize', async () => {
        const page = await openPage(`${originOf(distServer)}/`, { fakeBridge: replies });
        const brand = await page.locator('.brand-name').boundingBox();
        const press = async (x, y, button = 'left') => {
            await page.mouse.move(x, y);
            await page.mouse.down({ button });
            await page.mouse.up({ button });
        };
        await press(brand.x + 5, brand.y + 5);
        await press(brand.x + 5, brand.y + 5, 'right');
        await press(300, 500); // the chat area is no drag region
        await press(1, 400);
        await press(599, 839);
        await press(0, 0);
        await press(300, 0);
        await page.locator('#close-btn').click();
        const fake = await page.evaluate(() => window.__fake);
        assert.deepEqual(fake.windowRequests, [
            '{"op":"move"}',
            '{"op":"resize","edge":"west"}',
            '{"op":"resize","edge":"south-east"}',
            '{"op":"resize","edge":"north-west"}',
            '{"op":"resize","edge":"north"}',
        ]);
        // Window requests are no commands; the close button is one.
        const startUp = /"(get_settings|set_window_tint|has_pairing_password|pairing_unlock_status|list_devices|check_for_update|list_history|list_schedules)"/;
        assert.deepEqual(fake.calls.filter((c) => !startUp.test(c)), ['{"command":"close_window","args":{}}']);
        page.assertNoErrors();
        await page.close();
    });

    test("the bubble's border restores the window instead of resizing it", async () => {
        const page = await openPage(`${originOf(distServer)}/`, { fakeBridge: replies });
        await page.locator('#bubble-btn').click();
        await page.setViewportSize({ width: 78, height: 78 });
        for (const [x, y] of [[1, 39], [76, 40], [39, 1]]) {
            await page.mouse.move(x, y);
            assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-resize-edge')), null);
        }
        // On the ring, halfway down the left edge (the corners are rounded off).
        await page.mouse.click(1, 39);
        await page.waitForFunction(() => !document.body.classList.contains('bubble-mode'));
        const fake = await page.evaluate(() => window.__fake);
        assert.deepEqual(fake.windowRequests, []);
        assert.deepEqual(
            fake.calls.filter((c) => c.includes('set_bubble_mode')),
            ['{"command":"set_bubble_mode","args":{"on":true}}', '{"command":"set_bubble_mode","args":{"on":false}}'],
        );
        page.assertNoErrors();
        await page.close();
    });
});

describe('without the native bridge', () => {
    test('the preview backend answers on an http origin', async () => {
        const page = await openPage(`${originOf(sourceServer)}/index.html`);
        const r = await page.evaluate(async () => {
            const bridge = await import('/bridge.js');
            const call = (name, args) => bridge.invoke_backend(name, args);
            const out = {};
            out.settings = await call('get_settings', {});
            out.target = await call('resolve_task_target', { instruction: 'x' });
            out.update = await call('check_for_update', { force: true });
            out.unknown = await call('no_such_command', {}).catch((e) => [e instanceof Error, bridge.error_text(e)]);
            out.devices = await call('list_devices', {});
            out.unpair = await call('unpair_device', { pubkeyB64: 'x' });

            out.hasPassword = [await call('has_pairing_password', {})];
            out.locked = await call('pairing_unlock_status', {});
            await call('set_pairing_password', { password: 'hunter22' });
            out.hasPassword.push(await call('has_pairing_password', {}));
            out.unlockedFor = await call('pairing_unlock_status', {});
            out.wrong = await call('unlock_pairing', { password: 'nope' });
            out.right = await call('unlock_pairing', { password: 'hunter22' });
            await call('revoke_pairing_password', {});
            out.afterRevoke = [await call('has_pairing_password', {}), await call('pairing_unlock_status', {})];

            const changes = [];
            await bridge.listen_backend_event('schedules://changed', (e) => changes.push(e.payload.map((s) => s.id)));
            const before = await call('list_schedules', {});
            const created = await call('create_schedule', {
                schedule: { instruction: 'water the plants', target: 'phone', at_ms: 4102444800000, repeat: { kind: 'daily' }, autopilot: false },
            });
            const deadline = Date.now() + 5000;
            while (changes.length < 1 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 10));
            out.removed = await call('cancel_schedule', { id: created.id });
            out.removedAgain = await call('cancel_schedule', { id: created.id });
            while (changes.length < 3 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 10));
            out.schedules = { before: before.map((s) => s.id), created, changes, after: (await call('list_schedules', {})).map((s) => s.id) };

            const qr = await call('get_pairing_qr', {});
            const img = new Image();
            img.src = qr.data_url;
            await img.decode();
            out.qr = { prefix: qr.data_url.slice(0, 24), port: qr.port, addrs: qr.addrs, same: qr.data_url === (await call('get_download_qr', {})), w: img.naturalWidth };
            return out;
        });
        assert.equal(r.settings.provider, 'ollama');
        assert.equal(r.settings.ollama_model, 'qwen2.5vl:3b');
        assert.equal(r.settings.openai_model, 'gpt-4o-mini');
        assert.equal(r.settings.openai_api_key_set, false);
        assert.deepEqual(r.target, { kind: 'single' });
        assert.deepEqual(r.update, { update_available: false, version: '', notes: '', url: '', announcements: [] });
        assert.deepEqual(r.unknown, [true, '(preview) command "no_such_command" is unavailable']);
        assert.equal(r.devices[0].device_id, 'demo-phone');
        assert.equal(r.devices[0].device_type, 'phone');
        assert.equal(r.devices[0].connected, true);
        assert.equal(r.unpair, true);
        assert.deepEqual(r.hasPassword, [false, true]);
        assert.equal(r.locked, 0);
        assert.ok(r.unlockedFor >= 899 && r.unlockedFor <= 900, `unlocked for ${r.unlockedFor} s`);
        assert.equal(r.wrong, false);
        assert.equal(r.right, true);
        assert.deepEqual(r.afterRevoke, [false, 0]);
        const { before: ids, created, changes, after: idsAfter } = r.schedules;
        assert.equal(ids.length, 1);
        assert.match(created.id, /^demo-\d+$/);
        assert.equal(created.status, 'pending');
        assert.equal(created.next_run_ms, 4102444800000);
        assert.equal(created.run_count, 0);
        assert.equal(created.last_run_ms, null);
        assert.equal(created.creator_device, null);
        assert.deepEqual(changes, [[...ids, created.id], ids, ids]);
        assert.deepEqual(idsAfter, ids);
        assert.equal(r.removed, true);
        assert.equal(r.removedAgain, false);
        assert.equal(r.qr.prefix, 'data:image/svg+xml,%3Csv');
        assert.equal(r.qr.port, 17817);
        assert.equal(r.qr.same, true);
        assert.ok(r.qr.w > 0);
        page.assertNoErrors();
        await page.close();
    });

    test('the preview plays the phone script with one approval, and the desktop script with a file', async () => {
        const page = await openPage(`${originOf(sourceServer)}/index.html`);
        const runs = await page.evaluate(
            async (WAIT_MS) => {
                const bridge = await import('/bridge.js');
                const events = [];
                for (const name of ['task://step', 'task://confirm', 'task://done'])
                    await bridge.listen_backend_event(name, (e) => events.push([name, e.payload]));
                const run = async (target) => {
                    events.length = 0;
                    const id = await bridge.invoke_backend('start_task', { instruction: 'x', target, maxSteps: null });
                    const deadline = Date.now() + WAIT_MS;
                    while (!events.some(([n]) => n === 'task://done') && Date.now() < deadline)
                        await new Promise((ok) => setTimeout(ok, 20));
                    return { id, events: [...events] };
                };
                const phone = await run('auto');
                const desktop = await run('desktop');
                events.length = 0;
                const cancelled = await bridge.invoke_backend('cancel_task', {});
                return { phone, desktop, cancel: { cancelled, events: [...events] } };
            },
            WAIT_MS,
        );
        const { phone, desktop, cancel } = runs;
        assert.equal(phone.id, 'demo-task');
        assert.deepEqual(
            phone.events.map(([n, p]) => (n === 'task://step' ? `${p.step}/${p.max_steps} ${p.phase} ${p.action_kind}` : n)),
            ['1/5 thinking open_app', '2/5 acting tap', '3/5 acting type', 'task://confirm', '4/5 waiting_confirm tap', '5/5 acting done', 'task://done'],
        );
        const confirm = phone.events[3][1];
        assert.deepEqual(Object.keys(confirm), ['task_id', 'reason', 'description', 'action']);
        assert.equal(confirm.reason, 'send_message');
        const waiting = phone.events[4][1];
        assert.deepEqual(Object.keys(waiting), [
            'task_id', 'step', 'max_steps', 'phase', 'thought', 'action', 'action_kind',
            'screenshot_b64', 'foreground', 'ok', 'error', 'gate',
        ]);
        assert.equal(waiting.gate, 'confirmed');
        assert.deepEqual(confirm.action, waiting.action);
        assert.equal(phone.events[0][1].gate, null);
        const phoneDone = phone.events.at(-1)[1];
        assert.equal(phoneDone.success, true);
        assert.equal(phoneDone.steps_used, 5);
        assert.deepEqual(phoneDone.artifacts.map((a) => a.name), ['Summary']);

        assert.deepEqual(
            desktop.events.map(([n, p]) => (n === 'task://step' ? `${p.step}/${p.max_steps} ${p.phase}` : n)),
            ['1/4 thinking', '2/4 acting', '3/4 acting', '4/4 acting', 'task://done'],
        );
        const file = desktop.events.at(-1)[1].artifacts[1];
        assert.equal(file.mime, 'application/pdf');
        assert.match(file.name, /\.pdf$/);
        assert.ok(Number.isInteger(file.size) && typeof file.transfer_id === 'string');

        assert.equal(cancel.cancelled, null);
        assert.deepEqual(cancel.events, [
            ['task://done', { task_id: 'demo-task', success: false, summary: 'Cancelled by user.', steps_used: 2, artifacts: [] }],
        ]);
        page.assertNoErrors();
        await page.close();
    });

    test('the preview reads schedule requests by keywords', async () => {
        const page = await openPage(`${originOf(sourceServer)}/index.html`);
        const cases = [
            'remind me to call mom tomorrow at 7:30pm',
            'Open WhatsApp',
            'every day at 9am send the sales report on autopilot',
            'tidy the desktop automatically',
            'in 15 minutes take a screenshot',
            'Tomorrow',
            'each weekday at 12am check the folder without asking',
            'weekly backup of the documents folder',
            'every hour ping the phone',
            'what is the capital of France',
        ];
        const { now, drafts } = await page.evaluate(async (cases) => {
            const bridge = await import('/bridge.js');
            return {
                now: Date.now(),
                drafts: await Promise.all(cases.map((instruction) => bridge.invoke_backend('parse_schedule', { instruction, now: 'x' }))),
            };
        }, cases);
        const tomorrow = new Date(now + 86400000).toISOString().slice(0, 10);
        const d = (is_schedule, task, target, date, time, in_minutes, repeat, autopilot) => ({
            is_schedule, task, target, date, time, in_minutes, repeat, autopilot,
        });
        const expected = [
            d(true, 'remind me to call mom', 'phone', tomorrow, '19:30', null, 'once', null),
            d(false, 'Open WhatsApp', 'phone', null, null, null, 'once', null),
            d(true, 'send the sales report on autopilot', 'desktop', null, '09:00', null, 'daily', true),
            // Words are matched as the text contains them: "automatically" holds "call".
            d(false, 'tidy the desktop automatically', 'phone', null, null, null, 'once', true),
            d(true, 'in 15 minutes take a screenshot', 'desktop', null, null, 15, 'once', null),
            d(true, 'Tomorrow', null, tomorrow, null, null, 'once', null),
            d(true, 'each weekday  check the folder without asking', 'desktop', null, '00:00', null, 'weekdays', true),
            d(false, 'backup of the documents folder', 'desktop', null, null, null, 'weekly', null),
            d(true, 'every hour ping the phone', 'phone', null, null, null, 'hourly', null),
            d(false, 'what is the capital of France', null, null, null, null, 'once', null),
        ];
        for (const [i, draft] of drafts.entries()) {
            assert.deepEqual(draft, expected[i], cases[i]);
            assert.deepEqual(Object.keys(draft), Object.keys(expected[i]));
        }
        await page.close();
    });

    test('no preview outside an http(s) origin, where the bridge is still used when present', async () => {
        // A frame of its own origin's page whose address is about:blank, like the program's window
        // a page that is not on http(s) (a blank page of its own opening would be refused access
        // to loopback by the browser).
        const page = await openPage(`${originOf(sourceServer)}/index.html`);
        await page.evaluate(() => {
            const frame = document.createElement('iframe');
            frame.name = 'blank';
            document.body.append(frame);
        });
        const frame = page.frame({ name: 'blank' });
        const result = await frame.evaluate(async (base) => {
            const bridge = await import(`${base}/bridge.js`);
            const out = { protocol: location.protocol };
            out.invoke = await bridge.invoke_backend('get_settings', {}).then(
                (value) => ['resolved', value],
                (reason) => ['rejected', reason],
            );
            // Subscriptions wait for the native side; the demo task never starts.
            const events = [];
            await bridge.listen_backend_event('task://done', (e) => events.push(e.payload));
            await bridge.invoke_backend('cancel_task', {}).catch(() => {});
            out.events = events;
            window.webkit = {
                messageHandlers: { yelt_command: { postMessage: async () => '{"ok":true,"value":"from the bridge"}' } },
            };
            out.withBridge = await bridge.invoke_backend('get_settings', {});
            return out;
        }, originOf(sourceServer));
        assert.equal(result.protocol, 'about:');
        assert.deepEqual(result.invoke, ['rejected', 'bridge unavailable: cannot call "get_settings"']);
        assert.deepEqual(result.events, []);
        assert.equal(result.withBridge, 'from the bridge');
        page.assertNoErrors();
        await page.close();
    });
});

describe('the built page', () => {
    test('loads its hashed script, style sheet and font files under the policy', async () => {
        const page = await openPage(`${originOf(distServer)}/`);
        const violations = [];
        page.on('console', (m) => {
            if (m.type() === 'error') violations.push(m.text());
        });
        await page.waitForFunction(() => document.querySelector('.brand-mark svg') !== null, null, { timeout: WAIT_MS });
        const state = await page.evaluate(async () => {
            await document.fonts.ready;
            await document.fonts.load('700 14.5px "Manrope Variable"', 'Pelora');
            return {
                title: document.title,
                font: document.fonts.check('700 14.5px "Manrope Variable"', 'Pelora'),
                fontFamily: getComputedStyle(document.body).fontFamily,
                drag: document.querySelector('[data-drag-region]')?.textContent.includes('Pelora'),
            };
        });
        assert.equal(state.title, 'Pelora');
        assert.equal(state.font, true);
        assert.match(state.fontFamily, /^"Manrope Variable"/);
        assert.equal(state.drag, true);
        assert.deepEqual(violations, []);
        page.assertNoErrors();

        if (SCREENSHOT) {
            // The window is transparent: stand in for a desktop behind the glass.
            await page.addStyleTag({ content: 'html { background: linear-gradient(160deg, #3b4a5c, #1d2430 60%, #2a1f18); }' });
            await page.screenshot({ path: SCREENSHOT });
        }
        await page.close();
    });

    test('a script from another origin and an inline script are refused', async () => {
        const page = await openPage(`${originOf(distServer)}/`);
        const outcome = await page.evaluate(async (other) => {
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push([e.effectiveDirective, e.blockedURI]));
            const foreign = document.createElement('script');
            foreign.type = 'module';
            foreign.src = `${other}/bridge.js`;
            const loaded = new Promise((ok) => {
                foreign.onload = () => ok('loaded');
                foreign.onerror = () => ok('refused');
            });
            document.head.append(foreign);
            const inline = document.createElement('script');
            inline.textContent = 'window.__inlineRan = true;';
            document.head.append(inline);
            const result = await loaded;
            const deadline = Date.now() + 5000;
            while (violations.length < 2 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 10));
            return { result, inlineRan: window.__inlineRan === true, violations };
        }, originOf(otherServer));
        assert.equal(outcome.result, 'refused');
        assert.equal(outcome.inlineRan, false);
        assert.deepEqual(
            outcome.violations.map(([directive, uri]) => [directive, uri.replace(/\/bridge\.js$/, '')]).sort(),
            [['script-src-elem', originOf(otherServer)], ['script-src-elem', 'inline']].sort(),
        );
        await page.close();
    });
});
