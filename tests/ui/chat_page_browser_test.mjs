// The page's shell and chat in headless Chromium: the built page against a scripted native bridge
// that records every command and lets the test push task events, and against the preview backend.
// Screenshots of the main states go to YELT_SCREENSHOT_DIR for review.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import {
    PAGE_DIR,
    SHOT_DIR,
    WAIT_MS,
    calls,
    flashed,
    installScriptedBridge,
    launchBrowser,
    openPage as openPageIn,
    openScriptedPage,
    originOf,
    push,
    setScript,
    settle,
    shot,
    startDistServer,
    startServer,
    stop,
    until,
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

// What the drawer and the panels ask for at start and then periodically.
const DRAWER_COMMANDS = new Set(['has_pairing_password', 'pairing_unlock_status', 'list_devices', 'check_for_update', 'list_history', 'list_schedules']);

const BASE_SCRIPT = {
    get_settings: { value: { openai_api_key_set: true } },
    set_window_tint: { value: 'acrylic' },
    resolve_task_target: { value: { kind: 'single' } },
    start_task: { value: 't-1' },
    respond_confirm: { value: null },
    cancel_task: { value: true },
    set_bubble_mode: { value: null },
    open_external: { value: null },
    parse_schedule: { value: { is_schedule: false } },
};

// A page on the scripted bridge; every alert, confirm or prompt the page opens is recorded.
async function openChat(script = {}, { storage = {}, viewport } = {}) {
    const page = await openScriptedPage(browser.context, `${originOf(server)}/`, { ...BASE_SCRIPT, ...script }, { storage });
    if (viewport) await page.setViewportSize(viewport);
    await page.waitForFunction(() => document.querySelector('#messages .welcome') !== null, null, { timeout: WAIT_MS });
    return page;
}

async function closeBrowserStorage(page) {
    await page.evaluate(() => localStorage.clear());
    await page.close();
}

const lastLabel = (page) => page.evaluate(() => [...document.querySelectorAll('.turn .steps-label')].at(-1)?.textContent);
const waitLabel = (page, text) =>
    waitFor(page, (t) => [...document.querySelectorAll('.turn .steps-label')].at(-1)?.textContent === t, text);
const sendButton = (page) =>
    page.evaluate(() => {
        const b = document.getElementById('send-btn');
        return { stop: b.classList.contains('is-stop'), busy: b.classList.contains('is-busy'), title: b.title, disabled: b.disabled, promptDisabled: document.getElementById('prompt').disabled };
    });

async function typeTask(page, text) {
    await page.locator('#prompt').fill(text);
    await page.locator('#prompt').press('Enter');
}

// Nothing the page showed ran as markup: no dialog, no element with a handler attribute, no image
// but the step screenshots (held, or kept aside while the card is far from view).
async function assertInert(page) {
    assert.deepEqual(page.dialogs, []);
    const found = await page.evaluate(() => ({
        handlers: document.querySelectorAll('[onerror]').length,
        images: [...document.images].filter((i) => !(i.getAttribute('src') ?? i.dataset.src ?? '').startsWith('data:image/jpeg;base64,')).length,
    }));
    assert.deepEqual(found, { handlers: 0, images: 0 });
}

// A small phone-like screen as JPEG base64, drawn by the browser.
function fakeScreen(page, hue) {
    return page.evaluate((h) => {
        const c = document.createElement('canvas');
        c.width = 180;
        c.height = 260;
        const g = c.getContext('2d');
        g.fillStyle = `hsl(${h} 35% 22%)`;
        g.fillRect(0, 0, 180, 260);
        g.fillStyle = `hsl(${h} 60% 60%)`;
        g.fillRect(12, 16, 156, 26);
        for (let i = 0; i < 5; i++) g.fillRect(12, 60 + i * 36, 110 + ((i * 37) % 46), 20);
        return c.toDataURL('image/jpeg', 0.8).slice('data:image/jpeg;base64,'.length);
    }, hue);
}

const step = (task, n, extra = {}) => ({
    task_id: task,
    step: n,
    max_steps: 3,
    phase: 'acting',
    thought: `Thought ${n}`,
    action: { kind: 'tap', x: 10 * n, y: 20 },
    action_kind: 'tap',
    screenshot_b64: null,
    foreground: 'com.example.app',
    ok: true,
    error: null,
    gate: null,
    ...extra,
});
// Without `steps_used` (as given here unless a test says otherwise) the turn counts the steps it
// showed.
const done = (task, success, extra = {}) => ({ task_id: task, success, summary: success ? 'All done.' : 'It failed.', artifacts: [], ...extra });

describe('the chat on the native bridge', () => {
    test('a typed task shows its bubble at once while the program is still starting, and runs once it can', async () => {
        // Every command but the window's waits while the program starts: routing answers late.
        const page = await openChat({ resolve_task_target: 'defer', start_task: { value: 't-late' } });
        await typeTask(page, 'Open the calendar');
        await waitCalls(page, 'resolve_task_target', 1);
        assert.equal(await page.locator('.user-msg.sent-waiting .bubble').textContent(), 'Open the calendar');
        assert.equal(await page.locator('.welcome').count(), 0);
        await waitFor(page, () => getComputedStyle(document.querySelector('.sent-note')).opacity === '1');
        assert.equal(await page.locator('.sent-note').textContent(), 'Pelora is getting ready…');
        assert.equal((await calls(page, 'start_task')).length, 0);
        await shot(page, 'typed-while-starting');
        // A second task cannot be sent over the waiting one.
        await typeTask(page, 'Something else');
        assert.equal(await page.locator('.user-msg').count(), 1);

        await settle(page, 'resolve_task_target', { value: { kind: 'single' } });
        await waitCalls(page, 'start_task', 1);
        assert.deepEqual((await calls(page, 'start_task'))[0].args, { instruction: 'Open the calendar', target: 'auto', maxSteps: null });
        assert.equal(await page.locator('.user-msg').count(), 1);
        assert.equal(await page.locator('.sent-waiting, .sent-note').count(), 0);
        assert.equal(await page.locator('.turn').count(), 1);

        // A device choice that is cancelled takes the waiting bubble back.
        await push(page, 'task://done', done('t-late', true));
        await waitFor(page, () => !document.getElementById('prompt').disabled);
        await setScript(page, { resolve_task_target: { value: { kind: 'ask', devices: [{ device_id: 'p', name: 'Slate', device_type: 'phone' }] } } });
        await page.locator('#prompt').fill('');
        await typeTask(page, 'On which one?');
        await waitFor(page, () => document.querySelector('.picker') !== null);
        await page.locator('.picker-cancel').click();
        assert.deepEqual(await page.locator('.user-msg .bubble').allTextContents(), ['Open the calendar']);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a first task dropped at the device choice gives the emptied transcript its welcome back', async () => {
        const page = await openChat({ resolve_task_target: { value: { kind: 'ask', devices: [{ device_id: 'p', name: 'Slate', device_type: 'phone' }] } } });
        await typeTask(page, 'On which one?');
        await waitFor(page, () => document.querySelector('.picker') !== null);
        assert.equal(await page.locator('.welcome').count(), 0);
        await page.locator('.picker-cancel').click();
        await waitFor(page, () => document.querySelector('#messages .welcome') !== null);
        assert.equal(await page.locator('.welcome-title').textContent(), 'What should I do?');
        assert.equal(await page.locator('#messages .msg').count(), 0);
        // A settings save says the same again: the welcome stays, once.
        const asked = (await calls(page, 'get_settings')).length;
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:configured')));
        await waitCalls(page, 'get_settings', asked + 1);
        assert.equal(await page.locator('#messages .welcome').count(), 1);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a task runs, shows its steps, asks for approval and answers', async () => {
        const page = await openChat({ resolve_task_target: { value: { kind: 'device', device_id: 'dev-1', name: 'Blue' } }, start_task: 'defer' });
        const chips = await page.locator('.example-chip').allTextContents();
        assert.deepEqual(chips, ['Set an alarm for 6 PM on my phone', 'Reply to Mom on WhatsApp', 'Send a screenshot to my phone', 'Summarise my latest download']);
        assert.equal(await page.locator('.welcome-title').textContent(), 'What should I do?');
        await page.locator('.example-chip').nth(1).click();
        assert.equal(await page.locator('#prompt').inputValue(), 'Reply to Mom on WhatsApp');
        assert.deepEqual(await calls(page, 'start_task'), []);

        await typeTask(page, `Say ${XSS}\nto Mom`);
        await waitCalls(page, 'start_task', 1);
        assert.deepEqual(await calls(page, 'resolve_task_target'), [{ command: 'resolve_task_target', args: { instruction: `Say ${XSS}\nto Mom` } }]);
        assert.deepEqual(await calls(page, 'start_task'), [{ command: 'start_task', args: { instruction: `Say ${XSS}\nto Mom`, target: 'dev-1', maxSteps: null } }]);
        assert.equal(await page.locator('.user-msg .bubble').textContent(), `Say ${XSS}\nto Mom`);
        assert.equal(await page.locator('.welcome').count(), 0);
        assert.equal(await lastLabel(page), 'Working…');
        assert.deepEqual(await sendButton(page), { stop: true, busy: false, title: 'Stop the running task', disabled: false, promptDisabled: true });
        assert.equal(await page.locator('#prompt').inputValue(), '');

        // Before the id is known: a step of the new task and the late end of the task before it.
        const screen = await fakeScreen(page, 200);
        await push(page, 'task://step', step('t-1', 1, { screenshot_b64: screen, thought: `Opening ${XSS}`, foreground: XSS }));
        await push(page, 'task://done', done('t-0', true, { summary: 'the previous task' }));
        assert.equal(await page.locator('.step-card').count(), 0);
        await settle(page, 'start_task', { value: 't-1' });
        await waitLabel(page, 'Step 1 of 3 · acting');
        assert.equal(await page.locator('.step-card').count(), 1);
        assert.equal((await sendButton(page)).stop, true, 'the earlier task\'s end does not end this turn');
        assert.equal(await page.locator('.answer').count(), 0);

        const card = page.locator('.step-card').first();
        assert.equal(await card.locator('.step-num').textContent(), 'STEP 1/3');
        assert.deepEqual(await card.locator('.badge').allTextContents(), ['tap', 'ok', XSS]);
        assert.equal(await card.locator('.step-thought').textContent(), `Opening ${XSS}`);
        assert.equal(await card.locator('.step-action').textContent(), '{"kind":"tap","x":10,"y":20}');
        assert.equal(await card.locator('img').getAttribute('alt'), 'screen at step 1');
        await shot(page, 'running');

        // Waiting for approval adds no card; the confirmation adds the approval card.
        await push(page, 'task://step', step('t-1', 2, { phase: 'waiting_confirm', ok: null, screenshot_b64: screen }));
        await push(page, 'task://confirm', { task_id: 't-1', reason: 'send_message', description: `Activate "Send"? ${XSS}`, action: { kind: 'tap', node_id: 3 } });
        await waitFor(page, () => document.querySelector('.approval-card') !== null);
        assert.equal(await page.locator('.step-card').count(), 1);
        assert.equal(await lastLabel(page), 'Step 1 of 3 · acting');
        assert.equal(await page.locator('.approval-title').textContent(), 'Approval needed');
        assert.equal(await page.locator('.approval-reason').textContent(), 'send_message');
        assert.equal(await page.locator('.approval-desc').textContent(), `Activate "Send"? ${XSS}`);
        await shot(page, 'approval');
        await page.locator('.approval-card button', { hasText: 'Approve' }).click();
        await waitCalls(page, 'respond_confirm', 1);
        assert.deepEqual(await calls(page, 'respond_confirm'), [{ command: 'respond_confirm', args: { taskId: 't-1', approved: true } }]);
        assert.equal(await page.locator('.approval-card.resolved .approval-outcome').textContent(), 'Approved');
        assert.equal(await page.locator('.approval-card button:disabled').count(), 2);

        await push(page, 'task://step', step('t-1', 2, { ok: false, error: `tap failed: ${XSS}`, gate: 'CONFIRMED', thought: null, action_kind: 'Tap' }));
        await waitLabel(page, 'Step 2 of 3 · acting');
        const second = page.locator('.step-card').nth(1);
        assert.equal(await second.locator('.no-view').textContent(), 'no view');
        assert.deepEqual(await second.locator('.badge').allTextContents(), ['tap', 'failed', 'confirmed', 'com.example.app']);
        assert.equal(await second.locator('.step-thought').count(), 0);
        assert.equal(await second.locator('.step-error').textContent(), `tap failed: ${XSS}`);

        await push(page, 'task://done', done('t-1', true, {
            summary: 'not shown: the text artifact wins',
            artifacts: [
                { kind: 'text', name: 'Summary', text: `Told **Mom** \`ok\` ${XSS}\n\n- one *a*\n- two _b_\n\n1. first\n2) second\n\n- mixed\nline` },
                { kind: 'file', name: `report ${XSS}.pdf`, mime: 'application/pdf', size: 248731, transfer_id: 'x' },
                { kind: 'image', name: 'shot.png', size: 512, path: '/home/me/Downloads/YELT/shot.png' },
                { kind: 'file', name: 'big.bin', size: 5 * 1048576 },
            ],
        }));
        await waitLabel(page, 'Worked · 2 steps');
        const answer = await page.locator('.answer').evaluate((n) => n.innerHTML);
        assert.equal(
            answer,
            '<p>Told <strong>Mom</strong> <code>ok</code> &lt;img src=x onerror=alert(1)&gt;</p>' +
                '<ul><li>one <em>a</em></li><li>two <em>b</em></li></ul>' +
                '<ol><li>first</li><li>second</li></ol>' +
                '<p>- mixed<br>line</p>',
        );
        assert.deepEqual(await page.locator('.artifact-name').allTextContents(), [`report ${XSS}.pdf`, 'shot.png', 'big.bin']);
        assert.deepEqual(await page.locator('.artifact-meta').allTextContents(), [
            'application/pdf · 242.9 KB · sent to phone',
            '512 B · /home/me/Downloads/YELT/shot.png',
            '5.0 MB · sent to phone',
        ]);
        assert.equal(await page.locator('.steps.done').count(), 1);
        assert.equal(await page.locator('.steps[open]').count(), 0);
        assert.equal(await page.locator('.steps .spinner').count(), 0);
        assert.deepEqual(await sendButton(page), { stop: false, busy: false, title: 'Run (Enter)', disabled: false, promptDisabled: false });
        await page.evaluate(() => document.getElementById('messages').scrollTo({ top: 1e6, behavior: 'instant' }));
        await shot(page, 'done');
        await assertInert(page);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('labels for a budget of 0, a stopped task, one that could not start, and tasks started elsewhere', async () => {
        const page = await openChat({ start_task: { value: 't-2' } });
        // A task started elsewhere gets a turn of its own, which runs with the stop button; its
        // late events after its end open nothing.
        await push(page, 'task://step', step('phone-task', 1));
        await waitLabel(page, 'Step 1 of 3 · acting');
        assert.equal(await page.locator('.welcome').count(), 0);
        assert.equal((await sendButton(page)).stop, true);
        await push(page, 'task://done', done('phone-task', true));
        await waitLabel(page, 'Worked · 1 step');
        await push(page, 'task://step', step('phone-task', 2));
        assert.equal(await page.locator('.turn').count(), 1);
        assert.equal((await sendButton(page)).stop, false);

        await typeTask(page, 'count to three');
        await waitCalls(page, 'start_task', 1);
        await push(page, 'task://step', step('t-2', 1, { max_steps: 0 }));
        await waitLabel(page, 'Step 1 · acting');
        assert.equal(await page.locator('.step-num').last().textContent(), 'STEP 1');
        // The stop button cancels; the turn ends only with the task's end.
        await page.locator('#send-btn').click();
        await waitCalls(page, 'cancel_task', 1);
        assert.equal((await sendButton(page)).stop, true);
        await push(page, 'task://done', done('t-2', false, { summary: 'aborted: cancelled by user' }));
        await waitLabel(page, 'Stopped · 1 step');
        assert.equal(await page.locator('.answer.failed').textContent(), 'aborted: cancelled by user');

        // A task started elsewhere after the turn finished: its steps and answer go to a turn of
        // its own, never to the finished one.
        await push(page, 'task://step', step('phone-2', 4, { max_steps: 9, phase: 'acting' }));
        await waitLabel(page, 'Step 4 of 9 · acting');
        await push(page, 'task://done', done('phone-2', true, { summary: 'Phone task done.' }));
        await waitLabel(page, 'Worked · 4 steps');
        const answers = await page.locator('.turn').evaluateAll((turns) => turns.map((t) => [...t.querySelectorAll('.answer')].map((a) => a.textContent)));
        assert.deepEqual(answers, [['All done.'], ['aborted: cancelled by user'], ['Phone task done.']]);
        assert.equal((await sendButton(page)).stop, false);

        const cases = [
            [true, 'Done'],
            [false, 'Stopped'],
        ];
        for (const [success, label] of cases) {
            await typeTask(page, `task ending ${success}`);
            await waitLabel(page, 'Working…');
            await push(page, 'task://done', done('t-2', success));
            await waitLabel(page, label);
        }

        await setScript(page, { start_task: { error: 'a task is already running — cancel it first' } });
        await typeTask(page, 'one more');
        await waitLabel(page, "Couldn't start");
        assert.equal(await page.locator('.answer').last().textContent(), 'a task is already running — cancel it first');
        assert.equal(await page.locator('.answer').last().evaluate((n) => n.classList.contains('failed')), true);
        assert.equal((await sendButton(page)).stop, false);
        assert.equal(await page.locator('.turn').count(), 6);

        // Enter on empty text does nothing; Shift+Enter adds a line.
        // (the drawer's periodic checks aside)
        const chatCalls = async () => (await calls(page)).filter((c) => !DRAWER_COMMANDS.has(c.command)).length;
        const before = await chatCalls();
        await page.locator('#prompt').fill('   ');
        await page.locator('#prompt').press('Enter');
        await page.locator('#prompt').fill('first');
        await page.locator('#prompt').press('Shift+Enter');
        await page.keyboard.type('second');
        assert.equal(await page.locator('#prompt').inputValue(), 'first\nsecond');
        assert.equal(await chatCalls(), before);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('an approval card takes no answer once it is answered, the task is stopped or has ended; the turn counts the steps its history holds', async () => {
        const page = await openChat();
        const confirmOf = (task) => ({ task_id: task, reason: 'shell_command', description: 'Run shell command on this PC: `sleep 3`?', action: { kind: 'shell_confirmed', cmd: 'sleep 3' } });
        const waitingFor = async (task, n) => {
            const shown = await page.locator('.approval-card').count();
            await push(page, 'task://step', step(task, n, { phase: 'waiting_confirm', ok: null }));
            await push(page, 'task://confirm', confirmOf(task));
            await waitFor(page, (k) => document.querySelectorAll('.approval-card').length === k, shown + 1);
        };
        // Per card: its outcome line, and how many of its buttons still take a click.
        const cards = () =>
            page.locator('.approval-card').evaluateAll((all) =>
                all.map((c) => [c.querySelector('.approval-outcome')?.textContent ?? null, [...c.querySelectorAll('button')].filter((b) => !b.disabled).length]),
            );

        // Stopped while it waits for the answer: the card dies with the Stop click, before the
        // task's end arrives. The task began two steps, which its end (and its history entry)
        // counts, though only the first has a card.
        await typeTask(page, 'run a slow command');
        await waitCalls(page, 'start_task', 1);
        await push(page, 'task://step', step('t-1', 1));
        await waitingFor('t-1', 2);
        assert.deepEqual(await cards(), [[null, 2]]);
        await page.locator('#send-btn').click();
        await waitCalls(page, 'cancel_task', 1);
        assert.deepEqual(await cards(), [['Expired', 0]]);
        await push(page, 'task://done', done('t-1', false, { summary: 'Cancelled by user.', steps_used: 2 }));
        await waitLabel(page, 'Stopped · 2 steps');
        assert.equal(await page.locator('.approval-card.resolved').count(), 1);
        await shot(page, 'approval-after-stop');

        // Ended while it waits (the answer's time ran out): the card expires with the turn.
        await setScript(page, { start_task: { value: 't-2' } });
        await typeTask(page, 'another slow command');
        await waitCalls(page, 'start_task', 2);
        await waitingFor('t-2', 1);
        await push(page, 'task://done', done('t-2', false, { summary: 'aborted: confirmation timed out', steps_used: 1 }));
        await waitLabel(page, 'Stopped · 1 step');
        assert.deepEqual(await cards(), [['Expired', 0], ['Expired', 0]]);

        // Answered, then the task ends: the card keeps its answer.
        await setScript(page, { start_task: { value: 't-3' } });
        await typeTask(page, 'a third one');
        await waitCalls(page, 'start_task', 3);
        await waitingFor('t-3', 1);
        await page.locator('.approval-card button', { hasText: 'Deny' }).last().click();
        await waitCalls(page, 'respond_confirm', 1);
        await push(page, 'task://done', done('t-3', false, { summary: "aborted: user denied confirmation for 'shell_command'", steps_used: 1 }));
        await waitLabel(page, 'Stopped · 1 step');
        assert.deepEqual(await cards(), [['Expired', 0], ['Expired', 0], ['Denied', 0]]);
        // Nothing answered the stopped or ended tasks' confirmations.
        assert.deepEqual((await calls(page, 'respond_confirm')).map((c) => c.args), [{ taskId: 't-3', approved: false }]);

        // A task's own count wins over the steps the page happened to see: a page loaded during a
        // task saw only its last step.
        await push(page, 'task://step', step('phone', 7, { max_steps: 9 }));
        await waitLabel(page, 'Step 7 of 9 · acting');
        await push(page, 'task://done', done('phone', true, { steps_used: 8 }));
        await waitLabel(page, 'Worked · 8 steps');
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('events held while the task starts are replayed and kept to its id', async () => {
        const page = await openChat({ start_task: 'defer' });
        await typeTask(page, 'first');
        await waitCalls(page, 'start_task', 1);
        await push(page, 'task://step', step('other', 1));
        await push(page, 'task://done', done('other', true, { summary: 'Other task done.' }));
        await settle(page, 'start_task', { value: 'mine' });
        // Both held events belong to another task: nothing changes in the running turn.
        await push(page, 'task://step', step('mine', 1));
        await waitLabel(page, 'Step 1 of 3 · acting');
        assert.equal(await page.locator('.step-card').count(), 1);
        assert.equal(await page.locator('.answer').count(), 0);
        await push(page, 'task://done', done('mine', true));
        await waitLabel(page, 'Worked · 1 step');
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a task that runs when the page loads is shown with its stop button and approval, and keeps its events to its turn', async () => {
        // The page loaded afresh while a task waits for approval: the native side sends its last
        // step and the confirmation again, before the welcome screen has its settings.
        const page = await openScriptedPage(browser.context, `${originOf(server)}/`, { ...BASE_SCRIPT, get_settings: 'defer', start_task: { error: 'a task is already running — cancel it first' } });
        await waitCalls(page, 'get_settings', 1);
        await push(page, 'task://step', step('old', 3, { phase: 'waiting_confirm', ok: null }));
        await push(page, 'task://confirm', { task_id: 'old', reason: 'send_message', description: 'Send it?', action: { kind: 'tap' } });
        await waitFor(page, () => document.querySelector('.approval-card') !== null);
        await settle(page, 'get_settings', { value: { openai_api_key_set: true } });
        assert.deepEqual(await sendButton(page), { stop: true, busy: false, title: 'Stop the running task', disabled: false, promptDisabled: true });
        assert.equal(await page.locator('.welcome').count(), 0);
        assert.equal(await page.locator('.user-msg').count(), 0);
        await shot(page, 'resumed');
        await page.locator('.approval-card button', { hasText: 'Approve' }).click();
        await waitCalls(page, 'respond_confirm', 1);
        assert.deepEqual((await calls(page, 'respond_confirm'))[0].args, { taskId: 'old', approved: true });
        await push(page, 'task://step', step('old', 3));
        await waitLabel(page, 'Step 3 of 3 · acting');
        await page.locator('#send-btn').click();
        await waitCalls(page, 'cancel_task', 1);
        await push(page, 'task://done', done('old', false, { summary: 'Cancelled by user.' }));
        await waitLabel(page, 'Stopped · 3 steps');
        assert.equal((await sendButton(page)).stop, false);
        await closeBrowserStorage(page);

        // The task went on unseen (no step since the load): a new task is refused, and the old
        // task's steps and answer then go to a turn of their own, not to the refused one.
        const second = await openChat({ start_task: { error: 'a task is already running — cancel it first' } });
        await typeTask(second, 'new one');
        await waitLabel(second, "Couldn't start");
        await push(second, 'task://step', step('old', 4, { max_steps: 5 }));
        await waitLabel(second, 'Step 4 of 5 · acting');
        assert.equal((await sendButton(second)).stop, true);
        await push(second, 'task://done', done('old', true, { summary: 'Old task done.' }));
        await waitLabel(second, 'Worked · 4 steps');
        // Collapsed turns hold no cards: opened, each shows the steps it was sent.
        await second.evaluate(() => document.querySelectorAll('.steps').forEach((s) => (s.open = true)));
        await waitFor(second, () => document.querySelectorAll('.step-card').length === 1);
        const turns = await second.locator('.turn').evaluateAll((all) =>
            all.map((t) => [t.querySelector('.steps-label').textContent, t.querySelectorAll('.step-card').length, [...t.querySelectorAll('.answer')].map((a) => a.textContent)]),
        );
        assert.deepEqual(turns, [
            ["Couldn't start", 0, ['a task is already running — cancel it first']],
            ['Worked · 4 steps', 1, ['Old task done.']],
        ]);
        page.assertNoErrors();
        second.assertNoErrors();
        await closeBrowserStorage(second);
    });

    test('target resolution and the device picker', async () => {
        const page = await openChat();
        const starts = async (n) => {
            await waitCalls(page, 'start_task', n);
            return (await calls(page, 'start_task')).map((c) => c.args.target);
        };
        const finish = async () => {
            await push(page, 'task://done', done('t-1', true));
            await waitFor(page, () => !document.getElementById('send-btn').classList.contains('is-stop'));
        };

        await typeTask(page, 'plain');
        assert.deepEqual(await starts(1), ['auto']);
        await finish();
        await setScript(page, { resolve_task_target: { value: { kind: 'desktop' } } });
        await typeTask(page, 'on this pc');
        assert.deepEqual(await starts(2), ['auto', 'desktop']);
        await finish();
        await setScript(page, { resolve_task_target: { reject: 'bridge gone' } });
        await typeTask(page, 'routing fails');
        assert.deepEqual(await starts(3), ['auto', 'desktop', 'auto']);
        await finish();

        const devices = [
            { device_id: 'p-1', name: `Slate ${XSS}`, device_type: 'phone' },
            { device_id: 't-9', name: 'Tab', device_type: 'tablet' },
            { device_id: 'd-2', name: 'Box', device_type: 'other' },
        ];
        await setScript(page, { resolve_task_target: { value: { kind: 'ask', devices } } });
        await typeTask(page, `send ${XSS} to a device`);
        await waitFor(page, () => document.querySelector('.picker') !== null);
        assert.equal(await page.locator('.picker-title').textContent(), 'Which device?');
        assert.equal(await page.locator('.picker-task').textContent(), `“send ${XSS} to a device”`);
        assert.deepEqual(await page.locator('.device-name').allTextContents(), devices.map((d) => d.name));
        assert.deepEqual(await page.locator('.device-type').allTextContents(), ['phone', 'tablet', 'other']);
        await shot(page, 'device-picker');
        await page.keyboard.press('Escape');
        assert.equal(await page.locator('.picker').count(), 1, 'Escape leaves the picker open');
        await page.locator('.device-choice', { hasText: 'Tab' }).click();
        assert.deepEqual(await starts(4), ['auto', 'desktop', 'auto', 't-9']);
        assert.equal(await page.locator('.picker').count(), 0);
        await finish();

        await typeTask(page, 'cancelled choice');
        await waitFor(page, () => document.querySelector('.picker') !== null);
        await page.locator('.picker-cancel').click();
        await typeTask(page, 'scrim choice');
        await waitFor(page, () => document.querySelector('.picker') !== null);
        await page.mouse.click(5, 420);
        assert.equal(await page.locator('.picker').count(), 0);
        assert.equal((await calls(page, 'start_task')).length, 4);
        assert.equal(await page.locator('#prompt').inputValue(), '');
        await assertInert(page);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('the device picker is modal, and a second start never displaces the running task', async () => {
        const devices = [
            { device_id: 'p-1', name: 'Slate', device_type: 'phone' },
            { device_id: 't-9', name: 'Tab', device_type: 'tablet' },
        ];
        const page = await openChat({ resolve_task_target: { value: { kind: 'ask', devices } }, start_task: { value: 't-run' } });
        const running = async () => (await sendButton(page)).stop;
        const inPicker = () => page.evaluate(() => document.activeElement?.closest('.picker') !== null);

        // The picker takes the keyboard and keeps it; the composer behind it cannot be reached.
        await typeTask(page, 'first');
        await waitFor(page, () => document.querySelector('.picker') !== null);
        assert.equal(await inPicker(), true);
        for (let i = 0; i < 6; i++) {
            await page.keyboard.press('Tab');
            assert.equal(await inPicker(), true, `after ${i + 1} Tab presses`);
        }
        assert.equal(await page.evaluate(() => {
            document.getElementById('prompt').focus();
            return document.activeElement.id;
        }) === 'prompt', false);

        // Meanwhile the scheduler runs a task now; the device chosen afterwards starts nothing.
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:run-now', { detail: 'from the scheduler' })));
        await waitCalls(page, 'start_task', 1);
        await page.locator('.device-choice', { hasText: 'Tab' }).click();
        assert.equal(await page.locator('.picker').count(), 0);
        assert.deepEqual((await calls(page, 'start_task')).map((c) => c.args), [{ instruction: 'from the scheduler', target: 'auto', maxSteps: null }]);
        assert.equal(await running(), true);
        assert.equal(await page.locator('.turn').count(), 1);
        assert.equal(await page.locator('#prompt').inputValue(), 'first', 'the refused task waits in the composer');
        await push(page, 'task://step', step('t-run', 1));
        await push(page, 'task://done', done('t-run', true));
        await waitLabel(page, 'Worked · 1 step');
        assert.equal(await running(), false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt');

        // The same race through an awaited routing answer.
        await setScript(page, { resolve_task_target: 'defer' });
        await typeTask(page, 'second');
        await waitCalls(page, 'resolve_task_target', 2);
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:run-now', { detail: 'scheduled again' })));
        await waitCalls(page, 'start_task', 2);
        await settle(page, 'resolve_task_target', { value: { kind: 'desktop' } });
        await waitFor(page, () => document.getElementById('prompt').value === 'second');
        assert.equal((await calls(page, 'start_task')).length, 2);
        assert.equal(await running(), true);
        assert.equal(await page.locator('.turn').count(), 2);
        await push(page, 'task://done', done('t-run', false, { summary: 'Stopped here.' }));
        await waitLabel(page, 'Stopped');
        assert.equal(await running(), false);
        assert.deepEqual(await page.locator('.answer').allTextContents(), ['All done.', 'Stopped here.']);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('step cards show the thumbnails they are sent, only cards near the view hold theirs, and a collapsed turn holds none', async () => {
        const page = await openChat({ start_task: { value: 't-long' } });
        await typeTask(page, 'a long task');
        await waitCalls(page, 'start_task', 1);
        // The running turn's spinner turns while it is in view, and stands still once the steps
        // have pushed it out.
        const spinnerIs = (state) =>
            waitFor(page, (s) => getComputedStyle(document.querySelector('.steps .spinner')).animationPlayState === s, state);
        await spinnerIs('running');
        // 300 steps with card thumbnails (144 x 208 JPEGs), delivered the way the native side does.
        await page.evaluate(async ({ template, count }) => {
            const frames = [];
            for (let f = 0; f < 4; f++) {
                const c = document.createElement('canvas');
                c.width = 144;
                c.height = 208;
                const g = c.getContext('2d');
                g.fillStyle = `hsl(${f * 80} 40% 30%)`;
                g.fillRect(0, 0, 144, 208);
                g.fillStyle = '#f4f4f4';
                g.fillRect(20, 30 + f * 20, 100, 60);
                frames.push(c.toDataURL('image/jpeg', 0.75).slice('data:image/jpeg;base64,'.length));
            }
            for (let n = 1; n <= count; n++) {
                window.__yeltDeliverEvent('task://step', JSON.stringify({ ...template, step: n, max_steps: 0, screenshot_b64: frames[n % frames.length] }));
            }
        }, { template: step('t-long', 0), count: 300 });
        await page.waitForFunction(() => document.querySelectorAll('.step-card img.thumb').length === 300, null, { timeout: 120000 });
        const last = page.locator('.step-card').nth(299).locator('img');
        assert.equal(await last.getAttribute('alt'), 'screen at step 300');
        // The transcript scrolls to the newest card, which shows its thumbnail as sent.
        const lastShown = () =>
            page.waitForFunction(() => {
                const img = document.querySelectorAll('.step-card img.thumb')[299];
                return img?.complete && img.naturalWidth === 144 && img.naturalHeight === 208;
            });
        await lastShown();
        const loaded = () => page.evaluate(() => document.querySelectorAll('#messages img.thumb[src]').length);
        const running = await loaded();
        assert.ok(running >= 3 && running <= 40, `${running} cards hold their image`);
        await spinnerIs('paused');
        await page.locator('.steps-summary').last().scrollIntoViewIfNeeded();
        await spinnerIs('running');
        await page.locator('.step-card').nth(299).scrollIntoViewIfNeeded();
        await spinnerIs('paused');
        await lastShown();
        await shot(page, 'many-steps');

        // Collapsed, the turn keeps its summary and no card, image or image data in the page.
        const collapsed = () =>
            page.evaluate(() => ({
                cards: document.querySelectorAll('.step-card').length,
                images: document.querySelectorAll('#messages img').length,
                imageData: document.getElementById('messages').outerHTML.includes('base64'),
            }));
        await push(page, 'task://done', done('t-long', true));
        await waitLabel(page, 'Worked · 300 steps');
        await waitFor(page, () => document.querySelectorAll('.step-card').length === 0);
        assert.deepEqual(await collapsed(), { cards: 0, images: 0, imageData: false });
        assert.equal(await page.locator('.answer').textContent(), 'All done.');

        // Opened, every card is there again, in order, and the cards in view show their thumbnails.
        for (let round = 0; round < 2; round++) {
            await page.locator('.steps-summary').last().click();
            await waitFor(page, () => document.querySelectorAll('.step-card').length === 300);
            assert.deepEqual(
                await page.locator('.step-card .step-num').evaluateAll((nums) => [nums[0].textContent, nums[299].textContent]),
                ['STEP 1', 'STEP 300'],
            );
            assert.equal(await page.locator('.step-card img.thumb').nth(0).getAttribute('alt'), 'screen at step 1');
            assert.equal(await last.getAttribute('alt'), 'screen at step 300');
            await page.locator('.step-card').nth(299).scrollIntoViewIfNeeded();
            await lastShown();
            assert.ok((await loaded()) <= 40);
            if (round === 0) {
                await shot(page, 'reopened-turn');
                // Scrolled to its top, the first cards show their thumbnails and the last let theirs go.
                await page.locator('.step-card').nth(0).scrollIntoViewIfNeeded();
                await page.waitForFunction(() => {
                    const images = document.querySelectorAll('.step-card img.thumb');
                    return images[0].complete && images[0].naturalWidth === 144 && !images[299].hasAttribute('src');
                });
                assert.ok((await loaded()) <= 40);
                // Cards in view are glass over a blur; those far away blur nothing.
                assert.deepEqual(
                    await page.locator('.step-card').evaluateAll((cards) =>
                        [cards[0], cards[299]].map((card) => getComputedStyle(card).backdropFilter),
                    ),
                    ['blur(16px)', 'none'],
                );
                await page.locator('.step-card').nth(299).scrollIntoViewIfNeeded();
                await lastShown();
            }
            await page.locator('.steps-summary').last().click();
            await waitFor(page, () => document.querySelectorAll('.step-card').length === 0);
            assert.deepEqual(await collapsed(), { cards: 0, images: 0, imageData: false });
        }
        await assertInert(page);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a burst of steps is drawn together, in order, and before any later event of its task', async () => {
        const page = await openChat({ start_task: { value: 't-quick' } });
        await typeTask(page, 'a quick task');
        await waitCalls(page, 'start_task', 1);
        await waitFor(page, () => document.querySelector('.turn') !== null);
        const deliver = (events) =>
            page.evaluate((list) => {
                const cards = [];
                for (const [name, payload] of list) {
                    window.__yeltDeliverEvent(name, JSON.stringify(payload));
                    cards.push(document.querySelectorAll('.step-card').length);
                }
                return { cards, label: [...document.querySelectorAll('.steps-label')].at(-1).textContent };
            }, events);
        // The first step is drawn at once; the two right behind it wait for the next drawing.
        const first = await deliver([1, 2, 3].map((n) => ['task://step', step('t-quick', n)]));
        assert.deepEqual(first, { cards: [1, 1, 1], label: 'Step 1 of 3 · acting' });
        await waitLabel(page, 'Step 3 of 3 · acting');
        assert.deepEqual(
            await page.locator('.step-card .step-num').allTextContents(),
            ['STEP 1/3', 'STEP 2/3', 'STEP 3/3'],
        );
        // Every card appears in place: no motion redraws the window frame after frame.
        const motion = await page.evaluate(() => [...document.querySelectorAll('.step-card')].map((c) => getComputedStyle(c).animationName));
        assert.deepEqual(motion, ['none', 'none', 'none']);
        // The end of the task draws the steps still waiting before it ends the turn.
        const end = await deliver([['task://step', step('t-quick', 4)], ['task://step', step('t-quick', 5)], ['task://done', done('t-quick', true)]]);
        assert.equal(end.cards.at(-1), 5);
        assert.equal(end.label, 'Worked · 5 steps');
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a step card goes in with its thumbnail loaded, and the events after it wait for it in their order', async () => {
        const page = await openChat({ start_task: { value: 't-shots' } });
        await typeTask(page, 'a task with screens');
        await waitCalls(page, 'start_task', 1);
        await waitFor(page, () => document.querySelector('.turn') !== null);
        const screen = await fakeScreen(page, 120);
        // What goes into the transcript, in order, and whether each card's image was ready then.
        await page.evaluate(() => {
            window.__added = [];
            const seen = new Set();
            new MutationObserver((records) => {
                for (const node of records.flatMap((r) => [...r.addedNodes])) {
                    if (!(node instanceof Element)) continue;
                    for (const card of node.matches('.step-card') ? [node] : node.querySelectorAll('.step-card')) {
                        if (seen.has(card)) continue;
                        seen.add(card);
                        const img = card.querySelector('img.thumb');
                        window.__added.push(`${card.querySelector('.step-num').textContent} ${img?.complete && img.naturalWidth > 0 ? 'shown' : 'not shown'}`);
                    }
                    if (node.matches('.approval-card')) window.__added.push('approval');
                }
            }).observe(document.getElementById('messages'), { childList: true, subtree: true });
        });
        const shot = (n) => ['task://step', step('t-shots', n, { screenshot_b64: screen })];
        const confirm = ['task://confirm', { task_id: 't-shots', reason: 'send_message', description: 'Send it?', action: { kind: 'tap' } }];
        // The first card waits for its image, and everything after it waits behind it.
        const drawnAtOnce = await page.evaluate((list) => {
            for (const [name, payload] of list) window.__yeltDeliverEvent(name, JSON.stringify(payload));
            return document.querySelectorAll('.step-card, .approval-card').length;
        }, [shot(1), confirm, shot(2), shot(3), ['task://done', step('t-shots', 0, { success: true, summary: 'All done.', artifacts: [] })]]);
        assert.equal(drawnAtOnce, 0);
        await waitLabel(page, 'Worked · 3 steps');
        assert.deepEqual(await page.evaluate(() => window.__added), ['STEP 1/3 shown', 'approval', 'STEP 2/3 shown', 'STEP 3/3 shown']);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('answers: code spans are kept as they are, snake_case stays whole, Windows line ends break lines', async () => {
        // The renderer itself, on a table of texts, from the page's own modules served unbundled.
        const source = await startServer(PAGE_DIR);
        const unbundled = await openPageIn(browser.context, `${originOf(source)}/index.html`, { init: [[installScriptedBridge, BASE_SCRIPT]] });
        const cases = [
            [
                'model_error: step 3: unknown variant `teleport`, expected one of `click`, `double_click`, `type_text`',
                '<p>model_error: step 3: unknown variant <code>teleport</code>, expected one of <code>click</code>, <code>double_click</code>, <code>type_text</code></p>',
            ],
            ['first line\r\nsecond line\r\n\r\nnext paragraph\rlast', '<p>first line<br>second line</p><p>next paragraph<br>last</p>'],
            ['- one\r\n- two\r\n  \r\n1) a\r\n2) b', '<ul><li>one</li><li>two</li></ul><ol><li>a</li><li>b</li></ol>'],
            ['`**not bold** _nor this_` and **bold `code`**', '<p><code>**not bold** _nor this_</code> and <strong>bold <code>code</code></strong></p>'],
            ['snake_case_name, _em_, (_em too_), 2 * 3 * 4 and *star*', '<p>snake_case_name, <em>em</em>, (<em>em too</em>), 2 * 3 * 4 and <em>star</em></p>'],
            ['**strong with _em_ inside**', '<p><strong>strong with <em>em</em> inside</strong></p>'],
            [`${XSS} \`${XSS}\` \u{e000}\``, '<p>&lt;img src=x onerror=alert(1)&gt; <code>&lt;img src=x onerror=alert(1)&gt;</code> \u{fffd}`</p>'],
            ['  \r\n\r\n  ', ''],
        ];
        const rendered = await unbundled.evaluate(async (texts) => {
            const { render_markdown_lite } = await import('/chat_text.js');
            return texts.map((t) => {
                const box = document.createElement('div');
                box.append(...render_markdown_lite(t));
                return box.innerHTML;
            });
        }, cases.map(([t]) => t));
        assert.deepEqual(rendered, cases.map(([, html]) => html));
        unbundled.assertNoErrors();
        await unbundled.close();
        await stop(source);

        // A failed task's answer as the turn shows it.
        const page = await openChat();
        await typeTask(page, 'teleport the mouse');
        await waitCalls(page, 'start_task', 1);
        await push(page, 'task://step', step('t-1', 1, { ok: false, error: 'unknown variant `teleport`' }));
        await push(page, 'task://done', done('t-1', false, { summary: `${cases[0][0]}\r\nThe model answered twice with an action\r\nthat does not exist.` }));
        await waitLabel(page, 'Stopped · 1 step');
        assert.equal(
            await page.locator('.answer').evaluate((n) => n.innerHTML),
            `${cases[0][1].slice(0, -4)}<br>The model answered twice with an action<br>that does not exist.</p>`,
        );
        await page.evaluate(() => document.getElementById('messages').scrollTo({ top: 1e6, behavior: 'instant' }));
        await shot(page, 'failed-answer');
        await assertInert(page);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('schedule words ask for a draft; the schedule button always makes one', async () => {
        const page = await openChat({ parse_schedule: 'defer' });
        const drafts = [];
        await page.exposeFunction('__draft', (d) => drafts.push(d));
        await page.evaluate(() => {
            for (const name of ['pelora:schedule-draft', 'pelora:schedule-loading'])
                document.addEventListener(name, (e) => window.__draft([name, e.detail]));
        });

        await typeTask(page, 'remind me in 5 minutes to stretch');
        await waitCalls(page, 'parse_schedule', 1);
        const [{ args }] = await calls(page, 'parse_schedule');
        assert.equal(args.instruction, 'remind me in 5 minutes to stretch');
        assert.match(args.now, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2} (Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday)$/);
        assert.deepEqual(await sendButton(page), { stop: false, busy: true, title: 'Run (Enter)', disabled: true, promptDisabled: false });
        assert.equal(await page.locator('#prompt').inputValue(), 'remind me in 5 minutes to stretch');
        const draft = { is_schedule: true, task: 'stretch', target: null, date: null, time: null, in_minutes: 5, repeat: 'once', autopilot: null };
        const before = Date.now();
        await settle(page, 'parse_schedule', { value: draft });
        await waitFor(page, () => document.getElementById('prompt').value === '');
        await until(() => drafts.length >= 1);
        const [name, detail] = drafts[0];
        assert.equal(name, 'pelora:schedule-draft');
        assert.deepEqual(detail.draft, draft);
        assert.equal(detail.fromAuto, true);
        assert.ok(detail.atMs >= before + 300000 && detail.atMs <= Date.now() + 300000, `atMs ${detail.atMs}`);
        assert.deepEqual(await calls(page, 'start_task'), []);
        assert.equal((await sendButton(page)).busy, false);
        // The scheduler panel opened for the draft; close it.
        await waitFor(page, () => document.body.classList.contains('sched-open'));
        await page.keyboard.press('Escape');

        // Not a schedule after all: it runs as a task; a failed check too.
        await typeTask(page, 'every file in Downloads, list it');
        await waitCalls(page, 'parse_schedule', 2);
        await settle(page, 'parse_schedule', { value: { ...draft, is_schedule: false } });
        await waitCalls(page, 'start_task', 1);
        await push(page, 'task://done', done('t-1', true));
        await waitFor(page, () => !document.getElementById('send-btn').classList.contains('is-stop'));
        await typeTask(page, 'tomorrow is fine');
        await waitCalls(page, 'parse_schedule', 3);
        await settle(page, 'parse_schedule', { error: 'no model' });
        await waitCalls(page, 'start_task', 2);
        await push(page, 'task://done', done('t-1', true));
        await waitFor(page, () => !document.getElementById('send-btn').classList.contains('is-stop'));
        // No schedule word: no check.
        await typeTask(page, 'open the calculator');
        await waitCalls(page, 'start_task', 3);
        assert.equal((await calls(page, 'parse_schedule')).length, 3);
        await push(page, 'task://done', done('t-1', true));
        await waitFor(page, () => !document.getElementById('send-btn').classList.contains('is-stop'));

        // The schedule button: opens the panel, announces the reading, and hands over a draft.
        drafts.length = 0;
        await page.locator('#sched-btn').click();
        assert.equal(await page.evaluate(() => document.body.classList.contains('sched-open')), true);
        assert.equal((await calls(page, 'parse_schedule')).length, 3, 'an empty composer asks nothing');
        await page.keyboard.press('Escape');
        await page.locator('#prompt').fill('water the plants at 7pm');
        await page.locator('#sched-btn').click();
        await waitCalls(page, 'parse_schedule', 4);
        assert.equal(await page.locator('#prompt').inputValue(), '');
        await settle(page, 'parse_schedule', { value: { ...draft, is_schedule: false, in_minutes: null, time: '19:00' } });
        // The draft opens the panel again; close it once it has.
        await until(() => drafts.length >= 2);
        await page.keyboard.press('Escape');
        await page.locator('#prompt').fill('feed the cat');
        await page.locator('#sched-btn').click();
        await waitCalls(page, 'parse_schedule', 5);
        await settle(page, 'parse_schedule', { reject: 'gone' });
        await until(() => drafts.length >= 4);
        const today = await page.evaluate(() => {
            const d = new Date();
            d.setHours(19, 0, 0, 0);
            return d.getTime();
        });
        assert.deepEqual(drafts, [
            ['pelora:schedule-loading', { task: 'water the plants at 7pm' }],
            ['pelora:schedule-draft', { draft: { ...draft, is_schedule: true, in_minutes: null, time: '19:00' }, atMs: today, fromAuto: false }],
            ['pelora:schedule-loading', { task: 'feed the cat' }],
            ['pelora:schedule-draft', {
                draft: { is_schedule: true, task: 'feed the cat', target: null, date: null, time: null, in_minutes: null, repeat: null, autopilot: null },
                atMs: null,
                fromAuto: false,
            }],
        ]);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a task from the scheduler runs at once, unless one is running', async () => {
        const page = await openChat();
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:run-now', { detail: '  run me  ' })));
        await waitCalls(page, 'start_task', 1);
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:run-now', { detail: 'dropped' })));
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:run-now', { detail: '   ' })));
        assert.deepEqual(await calls(page, 'start_task'), [{ command: 'start_task', args: { instruction: 'run me', target: 'auto', maxSteps: null } }]);
        assert.deepEqual(await calls(page, 'resolve_task_target'), []);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });
});

describe('the welcome screen and dictation', () => {
    test('not configured, it offers to configure; configured by the local flag or after a save, the examples', async () => {
        const page = await openChat({ get_settings: { error: 'no settings' } });
        assert.equal(await page.locator('.welcome-title').textContent(), 'Welcome to Pelora');
        assert.equal(await page.locator('.configure-title').textContent(), 'Configure Agent');
        await watchFlash(page, 'provider-section', 'panel-scroll');
        await page.locator('.configure-btn').click();
        assert.equal(await page.evaluate(() => document.body.classList.contains('drawer-open')), true);
        const lit = await flashed(page, 'provider-section');
        assert.ok(Math.abs(lit.offset) <= 1 || lit.atEnd, `offset ${lit.offset}`);
        await waitFor(page, () => !document.getElementById('provider-section').classList.contains('flash'));
        await page.keyboard.press('Escape');
        await page.evaluate(() => {
            localStorage.setItem('pelora.configured', '1');
            document.dispatchEvent(new CustomEvent('pelora:configured'));
        });
        await waitFor(page, () => document.querySelector('.welcome-title')?.textContent === 'What should I do?');
        await shot(page, 'empty');
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a keyring unlocked after the start: the devices change, and the welcome and the key field ask again', async () => {
        // Started with the keyring locked: the stored key cannot be read, so none counts as set.
        const page = await openChat({ get_settings: { value: { openai_api_key_set: false } } });
        assert.equal(await page.locator('.welcome-title').textContent(), 'Welcome to Pelora');
        assert.equal(await page.locator('#openai-key').getAttribute('placeholder'), 'sk-…');
        const asked = (await calls(page, 'get_settings')).length;

        // Any other change of the devices leaves the welcome as it is.
        await push(page, 'devices://changed', []);
        await waitCalls(page, 'get_settings', asked + 2);
        assert.equal(await page.locator('.welcome-title').textContent(), 'Welcome to Pelora');

        // The unlock: the key is readable now.
        await setScript(page, { get_settings: { value: { openai_api_key_set: true } } });
        await push(page, 'devices://changed', []);
        await waitFor(page, () => document.querySelector('.welcome-title')?.textContent === 'What should I do?');
        assert.equal(await page.locator('.example-chip').count(), 4);
        await waitFor(page, () => document.getElementById('openai-key').placeholder !== 'sk-…');
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('without speech recognition the mic focuses the text box; with it, dictation fills the composer', async () => {
        const without = await openPageIn(browser.context, `${originOf(server)}/`, {
            init: [[installScriptedBridge, BASE_SCRIPT], [() => { delete window.webkitSpeechRecognition; delete window.SpeechRecognition; }, null]],
        });
        await without.locator('#mic-btn').click();
        assert.equal(await without.evaluate(() => document.activeElement.id), 'prompt');
        assert.equal(await without.locator('#listen-bar').isHidden(), true);
        without.assertNoErrors();
        await without.close();

        // A recogniser that reports what it was set up with and hands results over on request.
        const fakeRecognition = () => {
            window.SpeechRecognition = window.webkitSpeechRecognition = class {
                constructor() {
                    window.__rec = this;
                }
                start() {
                    window.__recStarted = { lang: this.lang, interim: this.interimResults, continuous: this.continuous };
                }
                stop() {
                    this.onend?.();
                }
            };
        };
        const page = await openPageIn(browser.context, `${originOf(server)}/`, { init: [[installScriptedBridge, BASE_SCRIPT], [fakeRecognition, null]] });
        await page.locator('#prompt').fill('  Please ');
        await page.locator('#mic-btn').click();
        assert.deepEqual(await page.evaluate(() => window.__recStarted), { lang: 'en-US', interim: true, continuous: false });
        const listening = await page.evaluate(() => ({
            title: document.getElementById('mic-btn').title,
            bar: document.getElementById('listen-bar').hidden,
            text: document.getElementById('listen-bar').textContent.replace(/\s+/g, ' ').trim(),
            ring: document.getElementById('composer').classList.contains('listening'),
        }));
        assert.deepEqual(listening, { title: 'Stop listening', bar: false, text: 'Listening… Click the mic to stop', ring: true });
        await page.evaluate(() => {
            const result = (t) => Object.assign([{ transcript: t }], { isFinal: false });
            window.__rec.onresult({ resultIndex: 0, results: [result('call '), result(`mom ${'<b>'}`)] });
        });
        assert.equal(await page.locator('#prompt').inputValue(), 'Please call mom <b>');
        await page.locator('#mic-btn').click();
        assert.equal(await page.evaluate(() => document.getElementById('mic-btn').title), 'Speak a task');
        assert.equal(await page.locator('#listen-bar').isHidden(), true);
        page.assertNoErrors();
        await page.close();
    });
});

describe('the shell', () => {
    // The alpha of the drawer's and a side panel's background colour.
    const glassOf = (page) =>
        page.evaluate(() => {
            const alpha = (id) => Math.round(1000 * Number(/rgba\(.*,\s*([\d.]+)\)/.exec(getComputedStyle(document.getElementById(id)).backgroundColor)?.[1])) / 1000;
            return { drawer: alpha('drawer'), panel: alpha('hist-panel') };
        });

    test('the glass control starts from storage and drives the glass and the window tint', async () => {
        const cases = [
            [undefined, '30', '30%', 0.7, 179],
            ['abc', '30', '30%', 0.7, 179],
            ['0', '30', '30%', 0.7, 179],
            ['5', '10', '5%', 0.92, 242],
            ['70', '70', '70%', 0.3, 77],
            ['10', '10', '10%', 0.9, 230],
            ['250', '70', '250%', 0.15, 0],
        ];
        for (const [stored, control, label, alpha, tint] of cases) {
            const page = await openChat({}, { storage: stored === undefined ? {} : { 'pelora.glass': stored } });
            const seen = await page.evaluate(() => ({
                control: document.getElementById('glass-range').value,
                label: document.getElementById('glass-value').textContent,
                alpha: Math.round(1000 * Number(getComputedStyle(document.documentElement).getPropertyValue('--glass-alpha'))) / 1000,
            }));
            assert.deepEqual(seen, { control, label, alpha }, `stored ${stored}`);
            // The drawer is glass like the panels: its tint follows the control too.
            assert.deepEqual(await glassOf(page), { drawer: alpha, panel: alpha }, `stored ${stored}`);
            assert.deepEqual((await calls(page, 'set_window_tint')).map((c) => c.args), [{ alpha: tint }], `stored ${stored}`);
            await closeBrowserStorage(page);
        }

        const page = await openChat();
        await page.locator('#menu-btn').click();
        await page.locator('#glass-range').fill('40');
        assert.deepEqual(await glassOf(page), { drawer: 0.6, panel: 0.6 });
        assert.equal(await page.evaluate(() => localStorage.getItem('pelora.glass')), '40');
        assert.equal(await page.locator('#glass-value').textContent(), '40%');
        assert.deepEqual((await calls(page, 'set_window_tint')).map((c) => c.args.alpha), [179, 153]);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('panels, Escape, bubble mode, the maker link and received files', async () => {
        const page = await openChat({ set_bubble_mode: { error: 'cannot resize' } });
        const bodyClasses = () => page.evaluate(() => [...document.body.classList].sort());
        let refreshes = 0;
        await page.exposeFunction('__refresh', () => refreshes++);
        await page.evaluate(() => document.addEventListener('pelora:history-refresh', () => window.__refresh()));

        await page.locator('#menu-btn').click();
        assert.deepEqual(await bodyClasses(), ['drawer-open']);
        await page.locator('#drawer-scrim').click({ position: { x: 550, y: 400 } });
        assert.deepEqual(await bodyClasses(), []);
        await page.locator('#hist-btn').click();
        await waitFor(page, () => document.body.classList.contains('hist-open'));
        assert.equal(refreshes, 1);
        await page.locator('#hist-close').click();
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:open-scheduler')));
        assert.deepEqual(await bodyClasses(), ['sched-open']);
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('pelora:close-scheduler')));
        assert.deepEqual(await bodyClasses(), []);
        await page.evaluate(() => document.body.classList.add('drawer-open', 'hist-open', 'sched-open'));
        await page.keyboard.press('Escape');
        assert.deepEqual(await bodyClasses(), []);

        await page.locator('#menu-btn').click();
        await page.locator('#maker-link').click();
        await waitCalls(page, 'open_external', 1);
        assert.deepEqual((await calls(page, 'open_external'))[0].args, { url: 'https://pelora.example' });
        assert.equal(new URL(page.url()).origin, originOf(server));

        // Entering bubble mode closes the drawer first; a failed resize changes nothing on the page.
        // The drawer's scrim covers the top bar, so the click is dispatched.
        await page.locator('#bubble-btn').dispatchEvent('click');
        assert.deepEqual(await bodyClasses(), ['bubble-mode']);
        const visible = await page.evaluate(() =>
            ['app', 'drawer', 'sched-panel', 'bubble-logo'].map((id) => getComputedStyle(document.getElementById(id)).display !== 'none'),
        );
        assert.deepEqual(visible, [false, false, false, true]);
        await page.setViewportSize({ width: 78, height: 78 });
        await shot(page, 'bubble');
        await page.locator('#bubble-logo').click();
        await page.setViewportSize({ width: 600, height: 840 });
        assert.deepEqual(await bodyClasses(), []);
        assert.deepEqual((await calls(page, 'set_bubble_mode')).map((c) => c.args), [{ on: true }, { on: false }]);
        // The bubble has the keyboard: Enter or Space opens the window, and typing then goes to
        // the task box.
        const focusedId = () => page.evaluate(() => document.activeElement?.id ?? null);
        for (const key of ['Enter', 'Space']) {
            await page.locator('#bubble-btn').click();
            assert.deepEqual(await bodyClasses(), ['bubble-mode']);
            assert.equal(await focusedId(), 'bubble-logo', key);
            await page.keyboard.press(key);
            assert.deepEqual(await bodyClasses(), [], key);
            assert.equal(await focusedId(), 'prompt', key);
        }
        await page.keyboard.type('typed');
        assert.equal(await page.locator('#prompt').inputValue(), 'typed');
        await page.locator('#prompt').fill('');
        assert.deepEqual((await calls(page, 'set_bubble_mode')).map((c) => c.args.on), [true, false, true, false, true, false]);

        await push(page, 'file://received', { name: `notes ${XSS}.txt`, size: 3 });
        await push(page, 'file://received', {});
        await waitFor(page, () => document.querySelectorAll('.toast').length === 2);
        assert.deepEqual(await page.locator('.toast').allTextContents(), [
            `Received "notes ${XSS}.txt" from your phone — saved to Downloads/YELT`,
            'Received "file" from your phone — saved to Downloads/YELT',
        ]);
        assert.equal(await page.locator('.toast-good').count(), 2);
        await waitFor(page, () => document.querySelectorAll('.toast').length === 0);
        await assertInert(page);
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('Tab never reaches a closed panel, goes round an open one, and comes back to the composer', async () => {
        const page = await openChat();
        const PANEL_IDS = ['drawer', 'hist-panel', 'sched-panel'];
        // Where the focus is: the panel holding it, else the control's id or class.
        const focused = () =>
            page.evaluate((ids) => {
                const a = document.activeElement;
                return ids.find((id) => document.getElementById(id).contains(a)) ?? (a.id || a.className || a.tagName);
            }, PANEL_IDS);
        const tabs = async (n, key = 'Tab') => {
            const seen = [];
            for (let i = 0; i < n; i++) {
                await page.keyboard.press(key);
                seen.push(await focused());
            }
            return seen;
        };
        await page.locator('#prompt').focus();
        for (const key of ['Tab', 'Shift+Tab']) {
            const seen = await tabs(30, key);
            assert.deepEqual(seen.filter((f) => PANEL_IDS.includes(f)), [], `${key}: ${seen.join(', ')}`);
        }

        for (const [button, panel] of [['#hist-btn', 'hist-panel'], ['#sched-btn', 'sched-panel'], ['#menu-btn', 'drawer']]) {
            await page.locator(button).click();
            await waitFor(page, (id) => getComputedStyle(document.getElementById(id)).visibility === 'visible', panel);
            for (const key of ['Tab', 'Shift+Tab']) {
                const seen = await tabs(panel === 'drawer' ? 60 : 25, key);
                assert.deepEqual([...new Set(seen)], [panel], `${panel} ${key}: ${seen.join(', ')}`);
            }
            // Closed with the keyboard inside: typing goes to the composer, not to a hidden field.
            await page.keyboard.press('Escape');
            assert.equal(await focused(), 'prompt', panel);
            await page.keyboard.type('x');
            assert.equal(await page.locator('#prompt').inputValue(), 'x', panel);
            await page.locator('#prompt').fill('');
            await waitFor(page, (id) => getComputedStyle(document.getElementById(id)).visibility === 'hidden', panel);
        }
        assert.equal(await page.locator('#hist-body input').first().inputValue(), '');
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('a panel takes no key from the moment it starts to close, and none while it is closed', async () => {
        const page = await openChat();
        const PANELS = [['#hist-btn', 'hist-panel'], ['#sched-btn', 'sched-panel'], ['#menu-btn', 'drawer']];
        const ids = PANELS.map(([, id]) => id);
        assert.deepEqual(await page.evaluate((list) => list.map((id) => document.getElementById(id).inert), ids), [true, true, true]);
        // The slides last a minute here, so every key below comes while the closing panel still shows.
        await page.evaluate(() => ['--t-mid', '--t-slow'].forEach((name) => document.documentElement.style.setProperty(name, '60s')));
        const where = () =>
            page.evaluate((list) => {
                const a = document.activeElement;
                return list.find((id) => document.getElementById(id).contains(a)) ?? (a.id || a.className || a.tagName);
            }, ids);
        const fields = (id) =>
            page.evaluate((panel) => [...document.getElementById(panel).querySelectorAll('input, textarea')].map((f) => (f.type === 'checkbox' ? f.checked : f.value)), id);
        for (const [button, panel] of PANELS) {
            await page.locator(button).click();
            await waitFor(page, (id) => !document.getElementById(id).inert, panel);
            // The keyboard in the panel's first field when Escape comes.
            await page.evaluate((id) => {
                const typed = (f) => !['checkbox', 'range'].includes(f.type) && f.getClientRects().length > 0;
                [...document.getElementById(id).querySelectorAll('input, textarea')].find(typed).focus();
            }, panel);
            assert.equal(await where(), panel);
            const before = await fields(panel);
            await page.keyboard.press('Escape');
            const seen = [await where()];
            for (let i = 0; i < 12; i++) {
                await page.keyboard.press('Tab');
                await page.keyboard.type('7');
                seen.push(await where());
            }
            const sliding = await page.evaluate((id) => getComputedStyle(document.getElementById(id)).visibility, panel);
            assert.equal(sliding, 'visible', `${panel} is still sliding out`);
            assert.equal(seen[0], 'prompt', panel);
            assert.deepEqual(seen.filter((f) => ids.includes(f)), [], `${panel}: ${seen.join(', ')}`);
            assert.deepEqual(await fields(panel), before, panel);
            // Done sliding, for the next panel's button.
            await page.evaluate((id) => {
                const node = document.getElementById(id);
                node.style.transition = 'none';
                void node.offsetWidth;
                node.style.transition = '';
            }, panel);
            await page.locator('#prompt').fill('');
        }
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('however a panel is closed, typing goes to the task box and Enter does not open the panel again', async () => {
        const page = await openChat();
        const panels = [
            ['#menu-btn', 'drawer-open', ['Escape', '#drawer-close', '#drawer-scrim']],
            ['#hist-btn', 'hist-open', ['Escape', '#hist-close', '#hist-scrim']],
            ['#sched-btn', 'sched-open', ['Escape', '#sched-close', '#sched-scrim']],
        ];
        for (const [button, open, closers] of panels) {
            for (const closer of closers) {
                const what = `${button} closed by ${closer}`;
                // Opened with the pointer: the focus is on the panel's button, outside the panel.
                await page.locator(button).click();
                await waitFor(page, (cls) => document.body.classList.contains(cls), open);
                if (closer === 'Escape') await page.keyboard.press('Escape');
                else if (closer.endsWith('-scrim')) await page.locator(closer).click({ position: { x: closer === '#drawer-scrim' ? 550 : 40, y: 400 } });
                else await page.locator(closer).click();
                assert.equal(await page.evaluate((cls) => document.body.classList.contains(cls), open), false, what);
                await page.keyboard.type('abc');
                assert.equal(await page.locator('#prompt').inputValue(), 'abc', what);
                await page.locator('#prompt').fill('');
            }
        }
        // Enter in the empty task box sends nothing and opens nothing.
        await page.keyboard.press('Enter');
        assert.deepEqual(await page.evaluate(() => [...document.body.classList]), []);
        assert.deepEqual(await calls(page, 'start_task'), []);

        // While a task runs the task box takes no keys: Enter after Escape still opens nothing,
        // and the box has the keyboard again once the task ends.
        await typeTask(page, 'a running task');
        await waitCalls(page, 'start_task', 1);
        await page.locator('#sched-btn').click();
        await waitFor(page, () => document.body.classList.contains('sched-open'));
        await page.keyboard.press('Escape');
        await page.keyboard.press('Enter');
        assert.deepEqual(await page.evaluate(() => [...document.body.classList]), []);
        await push(page, 'task://done', done('t-1', true));
        await waitLabel(page, 'Done');
        await page.keyboard.type('next');
        assert.equal(await page.locator('#prompt').inputValue(), 'next');
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('where the window cannot be see-through, the glass is opaque and the control says why', async () => {
        const refused = 'no glass backdrop available: the desktop does not show see-through windows (its compositor is off), so the window is kept solid';
        const page = await openChat({ set_window_tint: { error: refused } });
        const looks = () =>
            page.evaluate(() => ({
                off: document.body.classList.contains('glass-off'),
                note: document.getElementById('glass-note').hidden ? null : document.getElementById('glass-note').textContent,
                backgrounds: ['drawer', 'hist-panel', 'sched-panel'].map((id) => getComputedStyle(document.getElementById(id)).backgroundColor),
            }));
        await waitFor(page, () => document.body.classList.contains('glass-off'));
        const opaque = { off: true, note: 'The desktop does not show see-through windows (its compositor is off), so the window is kept solid.', backgrounds: Array(3).fill('rgb(46, 30, 17)') };
        assert.deepEqual(await looks(), opaque);

        // Over a transcript, with the drawer and the history panel open, for review.
        await push(page, 'task://step', step('seen', 1, { thought: 'Text that must not show through the panels. '.repeat(6) }));
        await push(page, 'task://done', done('seen', true, { summary: 'An answer that must not show through either. '.repeat(8) }));
        await page.locator('#menu-btn').click();
        await shot(page, 'opaque-drawer');
        await page.keyboard.press('Escape');
        await page.locator('#hist-btn').click();
        await shot(page, 'opaque-history');
        await page.keyboard.press('Escape');

        // Each move asks again; once the shell takes the tint, the glass is back.
        await page.locator('#menu-btn').click();
        await page.locator('#glass-range').fill('50');
        await waitCalls(page, 'set_window_tint', 2);
        assert.deepEqual(await looks(), opaque);
        // The note is the shell's own reason, whatever it is: a compositor may run and the
        // renderer be what stops it.
        const reasons = [
            ['no glass backdrop available: with the way this system draws the window, see-through glass would leave old text on the screen, so the window is kept solid', 'With the way this system draws the window, see-through glass would leave old text on the screen, so the window is kept solid.'],
            ['no glass backdrop available: this screen cannot show see-through windows', 'This screen cannot show see-through windows.'],
            ['window is gone.', 'Window is gone.'],
            ['', 'Transparency is not available on this desktop.'],
        ];
        for (const [refusal, note] of reasons) {
            await setScript(page, { set_window_tint: { error: refusal } });
            await page.locator('#glass-range').fill(String(20 + reasons.findIndex(([r]) => r === refusal)));
            await waitFor(page, (n) => document.getElementById('glass-note').textContent === n, note);
            assert.deepEqual(await looks(), { ...opaque, note }, refusal);
            if (refusal.includes('draws the window')) await shot(page, 'glass-note-renderer');
        }
        await setScript(page, { set_window_tint: { value: 'acrylic' } });
        await page.locator('#glass-range').fill('40');
        await waitFor(page, () => !document.body.classList.contains('glass-off'));
        assert.deepEqual(await looks(), { off: false, note: null, backgrounds: Array(3).fill('rgba(46, 30, 17, 0.6)') });
        page.assertNoErrors();
        await closeBrowserStorage(page);
    });

    test('ModalDialog answers keys, its buttons and the scrim; Toast kinds', async () => {
        // The widgets as the page's own modules, served unbundled.
        const source = await startServer(PAGE_DIR);
        const page = await openPageIn(browser.context, `${originOf(source)}/index.html`, { init: [[installScriptedBridge, BASE_SCRIPT]] });
        page.dialogs = [];
        page.on('dialog', (d) => page.dialogs.push(d.message()));
        await page.evaluate(async () => {
            const w = await import('/widgets.js');
            window.__widgets = w;
            window.__open = (o) => {
                window.__result = 'pending';
                w.ModalDialog(o).then((r) => (window.__result = r));
            };
        });
        const open = async (options) => {
            await page.evaluate((o) => window.__open(o), options);
            await waitFor(page, () => document.querySelector('.modal-scrim.open') !== null && document.activeElement?.closest('.modal'));
        };
        const result = async () => {
            await waitFor(page, () => window.__result !== 'pending' && !document.querySelector('.modal-scrim'));
            return page.evaluate(() => window.__result);
        };

        // Escape cancels and also closes the panel behind.
        await page.evaluate(() => document.body.classList.add('hist-open'));
        await open({ title: XSS, body: `${XSS} body` });
        assert.equal(await page.locator('.modal-title').textContent(), XSS);
        assert.equal(await page.locator('.modal-body').textContent(), `${XSS} body`);
        assert.deepEqual(await page.locator('.modal button').allTextContents(), ['Cancel', 'Confirm']);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Confirm');
        assert.equal(await page.locator('.modal .btn-primary').count(), 1);
        await page.keyboard.press('Escape');
        assert.equal(await result(), false);
        assert.equal(await page.evaluate(() => document.body.classList.contains('hist-open')), false);

        // Enter confirms wherever the focus is, even on the cancel button.
        await open({ title: 'Clear task history?', body: 'b', confirmLabel: 'Clear history', cancelLabel: 'Keep', danger: true });
        assert.deepEqual(await page.locator('.modal button').allTextContents(), ['Keep', 'Clear history']);
        assert.equal(await page.locator('.modal .btn-danger').count(), 1);
        await page.locator('.modal .btn-ghost').focus();
        await page.keyboard.press('Enter');
        assert.equal(await result(), true);

        // A password is required before it is handed over.
        await open({ title: 't', body: 'b', password: { label: 'Pairing password', placeholder: 'The password devices pair with' } });
        assert.equal(await page.evaluate(() => document.activeElement.type), 'password');
        assert.equal(await page.locator('.modal-field .field-label').textContent(), 'Pairing password');
        assert.equal(await page.locator('.modal input').getAttribute('placeholder'), 'The password devices pair with');
        assert.equal(await page.locator('.modal-error').isHidden(), true);
        await page.locator('.modal .btn-primary').click();
        assert.equal(await page.locator('.modal-error').textContent(), 'Enter the password to continue.');
        assert.equal(await page.locator('.modal-error').isVisible(), true);
        assert.equal(await page.evaluate(() => document.activeElement.type), 'password');
        await page.keyboard.type('hunter2');
        await page.keyboard.press('Enter');
        assert.equal(await result(), 'hunter2');

        // A click inside the dialog keeps it; the scrim and the cancel button cancel.
        await open({ title: 't', body: 'b' });
        await page.locator('.modal-body').click();
        assert.equal(await page.evaluate(() => window.__result), 'pending');
        await page.mouse.click(5, 5);
        assert.equal(await result(), false);
        await open({ title: 't', body: 'b' });
        await page.locator('.modal .btn-ghost').click();
        assert.equal(await result(), false);

        await page.evaluate(() => {
            window.__widgets.Toast('plain');
            window.__widgets.Toast('went well', 'good');
            window.__widgets.Toast('went badly', 'bad');
        });
        const toasts = await page.locator('.toast').evaluateAll((list) => list.map((t) => [t.className, t.textContent]));
        assert.deepEqual(toasts, [
            ['toast toast-info', 'plain'],
            ['toast toast-good', 'went well'],
            ['toast toast-bad', 'went badly'],
        ]);
        assert.deepEqual(page.dialogs, []);
        page.assertNoErrors();
        await page.close();
        await stop(source);
    });
});

describe('the preview backend', () => {
    test('a typed task plays the phone script with one approval', async () => {
        const page = await openPageIn(browser.context, `${originOf(server)}/`);
        await page.waitForFunction(() => document.querySelector('.welcome') !== null, null, { timeout: WAIT_MS });
        assert.equal(await page.locator('.welcome-title').textContent(), 'Welcome to Pelora');
        // The demo plays on whatever the answer, and its card takes one only while the demo runs:
        // the page answers it the moment it shows, however slow the test's own clicks would be.
        await page.evaluate(() =>
            new MutationObserver((_, observer) => {
                const deny = [...document.querySelectorAll('.approval-card button')].find((b) => b.textContent === 'Deny');
                if (!deny) return;
                observer.disconnect();
                deny.click();
            }).observe(document.getElementById('messages'), { childList: true, subtree: true }),
        );
        await typeTask(page, 'Reply to Sam that I am late');
        await waitLabel(page, 'Step 1 of 5 · thinking');
        await waitFor(page, () => document.querySelector('.approval-card') !== null);
        await waitLabel(page, 'Worked · 5 steps');
        await page.locator('.steps-summary').click();
        await waitFor(page, () => document.querySelectorAll('.step-card').length === 4);
        assert.equal(await page.locator('.approval-card').count(), 1);
        assert.equal(await page.locator('.approval-outcome').textContent(), 'Denied');
        assert.equal(await page.locator('.answer').textContent(), 'Sam now knows you are running late.');
        page.assertNoErrors();
        await page.close();
    });
});

