// The chat: the transcript, the composer and the task turns. What the user types or dictates
// becomes a schedule draft or a task; a task is routed to a device, started, and shown as one turn
// whose steps, approvals and answer come from the task events.

import { error_text, invoke_backend, listen_backend_event } from './bridge.js';
import {
    done_label,
    draft_time,
    has_schedule_words,
    local_time_text,
    render_markdown_lite,
    size_text,
    step_head,
    step_label,
} from './chat_text.js';
import { dispatch_page_event, el, storage_get } from './dom.js';
import { ICONS, PRODUCT_MARK_SVG, device_icon } from './icons.js';
import { panel_closed } from './window_shell.js';

export const EXAMPLES = Object.freeze([
    'Set an alarm for 6 PM on my phone',
    'Reply to Mom on WhatsApp',
    'Send a screenshot to my phone',
    'Summarise my latest download',
]);
const CONFIGURED_KEY = 'pelora.configured';
const MAX_PROMPT_HEIGHT = 160;

const ignore = () => {};

const ui = {};
const state = {
    running: false,
    busy: false,
    listening: false,
    hasMessages: false,
    // The running turn, if any; its `taskId` is null while "start_task" is pending.
    turn: null,
    // While "start_task" is pending, task events wait here, since they cannot yet be told apart
    // from the events of a task that is just ending; they are replayed once the id is known.
    holding: false,
    held: [],
    // Ids of the tasks whose turn has ended: a late event of one never opens a new turn.
    ended: new Set(),
    // The device picker that is open, if any: the page is modal while it is.
    picker: null,
    // The bubble of a typed task that waits to start, if any.
    sent: null,
};

// Once per frame at most, after the frame's own layout: a burst of steps neither lays the whole
// transcript out once per step nor restarts the smooth scroll on every card. The latest call says
// whether the transcript glides or jumps.
let scrollQueued = false;
let scrollSmooth = true;

function scrollToBottom(smooth = true) {
    scrollSmooth = smooth;
    if (scrollQueued) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
        scrollQueued = false;
        ui.messages.scrollTo({ top: ui.messages.scrollHeight, behavior: scrollSmooth ? 'smooth' : 'instant' });
    });
}

// ---- composer ----

function grow() {
    const box = ui.prompt;
    box.style.height = 'auto';
    const height = box.scrollHeight;
    box.style.height = `${Math.min(height, MAX_PROMPT_HEIGHT)}px`;
    box.style.overflowY = height > MAX_PROMPT_HEIGHT ? 'auto' : 'hidden';
}

function clearPrompt() {
    ui.prompt.value = '';
    grow();
}

function renderSendButton() {
    const { send, prompt } = ui;
    const busy = state.busy && !state.running;
    send.classList.toggle('is-stop', state.running);
    send.classList.toggle('is-busy', busy);
    send.disabled = busy;
    send.title = state.running ? 'Stop the running task' : 'Run (Enter)';
    send.innerHTML = state.running ? ICONS.stop : busy ? '<span class="spinner"></span>' : ICONS.send;
    prompt.disabled = state.running;
}

function setRunning(running) {
    state.running = running;
    renderSendButton();
    // The text box lost the keyboard when it was disabled for the task; it gets it back unless the
    // user has moved on to something else meanwhile.
    const active = document.activeElement;
    if (!running && !state.picker && (active === null || active === document.body)) ui.prompt.focus();
}

function setBusy(busy) {
    state.busy = busy;
    renderSendButton();
}

// ---- welcome ----

async function isConfigured() {
    try {
        const settings = await invoke_backend('get_settings', {});
        if (settings?.openai_api_key_set === true) return true;
    } catch {
        // fall back to the flag the settings drawer leaves after a save
    }
    return storage_get(CONFIGURED_KEY) === '1';
}

function welcome(configured) {
    if (configured) {
        const chips = EXAMPLES.map((text) =>
            el('button', {
                className: 'example-chip',
                text,
                attrs: { type: 'button' },
                on: { click: () => dispatch_page_event('pelora:example', text) },
            }),
        );
        return el(
            'div',
            { className: 'welcome' },
            el('h1', { className: 'welcome-title', text: 'What should I do?' }),
            el('p', {
                className: 'welcome-text',
                text: 'Speak or type a task. Pelora sees the screen, taps, types and operates apps — on your phone or this PC — one verified step at a time.',
            }),
            el('div', { className: 'example-chips' }, ...chips),
        );
    }
    return el(
        'div',
        { className: 'welcome' },
        el('h1', { className: 'welcome-title', text: 'Welcome to Pelora' }),
        el('p', {
            className: 'welcome-text',
            text: 'Pelora works across your phone and this PC. First, connect the model that will power the agent.',
        }),
        el(
            'button',
            {
                className: 'configure-btn',
                attrs: { type: 'button' },
                on: { click: () => dispatch_page_event('pelora:configure') },
            },
            el('span', { className: 'configure-icon', html: ICONS.sparkle }),
            el(
                'span',
                { className: 'configure-text' },
                el('span', { className: 'configure-title', text: 'Configure Agent' }),
                el('span', { className: 'configure-line', text: 'Pick a model provider and add your key to begin' }),
            ),
        ),
    );
}

// The welcome shown, by whether it counted the program as configured; null before the first.
let welcomeShown = null;

async function showWelcome() {
    if (state.hasMessages) return;
    const configured = await isConfigured();
    // A transcript emptied after the welcome went (a dropped first task) shows it again.
    if (state.hasMessages || (configured === welcomeShown && ui.messages.querySelector('.welcome'))) return;
    welcomeShown = configured;
    ui.messages.replaceChildren(welcome(configured));
}

// ---- turns ----

// A running turn's spinner stops turning while it is scrolled out of the transcript's view: each of
// its turns costs the web view a frame of the whole window, and a long task's spinner is soon far
// above the step it is on.
let spinnerWatch = null;

function watchSpinner(spinner) {
    spinnerWatch ??= new IntersectionObserver(
        (entries) => {
            for (const { target, isIntersecting } of entries) target.classList.toggle('paused', !isIntersecting);
        },
        { root: ui.messages },
    );
    spinnerWatch.observe(spinner);
}

function newTurn(taskId = null) {
    const label = el('span', { className: 'steps-label', text: 'Working…' });
    const spinner = el('span', { className: 'spinner' });
    watchSpinner(spinner);
    const timeline = el('div', { className: 'timeline' });
    const steps = el(
        'details',
        { className: 'steps', attrs: { open: '' } },
        el('summary', { className: 'steps-summary' }, spinner, label, el('span', { className: 'chevron', html: ICONS.chevron })),
        timeline,
    );
    const result = el('div', { className: 'result', attrs: { hidden: '' } });
    const root = el(
        'div',
        { className: 'msg turn' },
        el('div', { className: 'avatar', html: PRODUCT_MARK_SVG }),
        el('div', { className: 'turn-body' }, steps, result),
    );
    // `approvals`: how to settle each approval card of the turn that is still unanswered.
    // `records`: what each step card shows, so a collapsed turn can drop its cards.
    const turn = {
        root, steps, spinner, label, timeline, result, count: 0, taskId,
        approvals: new Set(), records: [],
    };
    steps.addEventListener('toggle', () => (steps.open ? showCards(turn) : dropCards(turn)));
    return turn;
}

function badge(text, kind) {
    return el('span', { className: `badge${kind ? ` badge-${kind}` : ''}`, text });
}

// A turn keeps each step as a record: what its card shows, with the screenshot's JPEG bytes (a
// quarter smaller than their base64 text). Its cards exist only while its steps section is open:
// closing it (as the end of its task does) drops the cards with their images, and opening it makes
// them again from the records. A long session's collapsed turns so hold their steps' text and
// thumbnails' bytes and nothing that the page draws.
function jpegBytes(base64) {
    if (typeof base64 !== 'string' || base64 === '') return null;
    let text;
    try {
        text = atob(base64);
    } catch {
        return null; // shown as "no view", as an image that does not decode
    }
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
}

function stepRecord(p) {
    return {
        step: p.step,
        max_steps: p.max_steps,
        action_kind: p.action_kind,
        ok: p.ok,
        gate: p.gate,
        foreground: p.foreground,
        thought: p.thought,
        action: p.action === undefined ? null : JSON.stringify(p.action),
        error: p.error,
        shot: jpegBytes(p.screenshot_b64),
    };
}

function showCards(turn) {
    if (turn.timeline.childElementCount > 0) return;
    for (const record of turn.records) addCard(turn, stepCard(record));
}

function dropCards(turn) {
    for (const group of turn.timeline.children) groupWatch?.unobserve(group);
    for (const image of turn.timeline.querySelectorAll('img.thumb')) image.removeAttribute('src');
    turn.timeline.replaceChildren();
}

// A turn's cards come in groups of GROUP_CARDS, and a group out of view is skipped when the page is
// laid out and drawn, and blurs nothing behind its cards (see the style sheet): a step so costs the
// page about the same at the thousandth step of a turn as at the tenth, where a flat list of a
// thousand cards, each a layer of its own, was walked again for every new one.
//
// Step screenshots arrive as small JPEGs made for the card's thumbnail box. Only the groups near
// the visible part of the transcript hold their cards' decoded images: one that scrolls far out of
// view drops them, so however many steps a turn has, its images cost the page a screenful or two.
// A new card comes in at the bottom, in view: its image starts loading as soon as it is made, so
// that it is there when the card is first drawn.
const GROUP_CARDS = 25;
let groupWatch = null;
const thumbShots = new WeakMap(); // image → its step's record

function addCard(turn, card) {
    let group = turn.timeline.lastElementChild;
    if (group === null || group.childElementCount >= GROUP_CARDS) {
        group = el('div', { className: 'step-group near' });
        // Made at the bottom, in view (near); the watch says otherwise when it is not.
        turn.timeline.append(group);
        groupWatch ??= new IntersectionObserver(showNearThumbs, { root: ui.messages, rootMargin: '800px 0px' });
        groupWatch.observe(group);
    }
    group.append(card);
    const image = card.querySelector('img.thumb');
    if (image && group.classList.contains('near')) loadThumb(image);
    else image?.removeAttribute('src');
}

function loadThumb(image) {
    if (image.hasAttribute('src')) return;
    const bytes = thumbShots.get(image).shot;
    let text = '';
    for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
    image.src = `data:image/jpeg;base64,${btoa(text)}`;
}

function showNearThumbs(entries) {
    for (const { target, isIntersecting } of entries) {
        target.classList.toggle('near', isIntersecting);
        for (const image of target.querySelectorAll('img.thumb')) {
            if (isIntersecting) loadThumb(image);
            else image.removeAttribute('src');
        }
    }
}

function stepThumb(record) {
    const slot = el('div', { className: 'step-thumb' });
    if (record.shot !== null) {
        const image = el('img', { className: 'thumb', attrs: { alt: `screen at step ${record.step}` } });
        thumbShots.set(image, record);
        image.addEventListener('error', () => {
            if (image.hasAttribute('src')) {
                record.shot = null; // the card shows "no view" when it is made again too
                image.replaceWith(el('div', { className: 'thumb no-view', text: 'no view' }));
            }
        });
        slot.append(image);
    } else {
        slot.append(el('div', { className: 'thumb no-view', text: 'no view' }));
    }
    return slot;
}

function stepCard(p) {
    const head = el('div', { className: 'step-head' }, el('span', { className: 'step-num', text: step_head(p.step, p.max_steps) }));
    if (p.action_kind) head.append(badge(String(p.action_kind).toLowerCase()));
    if (p.ok === true) head.append(badge('ok', 'good'));
    if (p.ok === false) head.append(badge('failed', 'bad'));
    if (p.gate) head.append(badge(String(p.gate).toLowerCase(), 'warn'));
    if (p.foreground) head.append(badge(String(p.foreground), 'mono'));
    const action = p.action;
    return el(
        'div',
        { className: 'step-card' },
        stepThumb(p),
        el(
            'div',
            { className: 'step-main' },
            head,
            p.thought ? el('p', { className: 'step-thought', text: String(p.thought) }) : null,
            action ? el('code', { className: 'step-action', text: action }) : null,
            p.error ? el('p', { className: 'step-error', text: String(p.error) }) : null,
        ),
    );
}

// An approval card takes one answer while its task waits for it. Once answered, or once the task
// has ended or is being stopped, its buttons are dead: a late click could otherwise answer a
// confirmation that no longer exists, or look as if it still could.
function approvalCard(turn, p) {
    const deny = el('button', { className: 'btn btn-ghost', text: 'Deny', attrs: { type: 'button' } });
    const approve = el('button', { className: 'btn btn-primary', text: 'Approve', attrs: { type: 'button' } });
    const actions = el('div', { className: 'approval-actions' }, deny, approve);
    const card = el(
        'div',
        { className: 'approval-card' },
        el(
            'div',
            { className: 'approval-head' },
            el('span', { className: 'approval-icon', html: ICONS.warning }),
            el(
                'div',
                {},
                el('div', { className: 'approval-title', text: 'Approval needed' }),
                el('div', { className: 'approval-reason', text: String(p.reason ?? '') }),
            ),
        ),
        el('p', { className: 'approval-desc', text: String(p.description ?? '') }),
        actions,
    );
    const settle = (outcome) => {
        turn.approvals.delete(settle);
        card.classList.add('resolved');
        deny.disabled = true;
        approve.disabled = true;
        actions.append(el('span', { className: 'approval-outcome', text: outcome }));
    };
    turn.approvals.add(settle);
    const answer = (approved) => {
        settle(approved ? 'Approved' : 'Denied');
        invoke_backend('respond_confirm', { taskId: p.task_id, approved }).catch(ignore);
    };
    deny.addEventListener('click', () => answer(false));
    approve.addEventListener('click', () => answer(true));
    return card;
}

// The turn's unanswered approval cards can no longer be answered.
function expireApprovals(turn) {
    for (const settle of [...turn.approvals]) settle('Expired');
}

function artifactChip(a) {
    const parts = [];
    if (a.mime) parts.push(String(a.mime));
    if (typeof a.size === 'number') parts.push(size_text(a.size));
    parts.push(a.path ? String(a.path) : 'sent to phone');
    return el(
        'div',
        { className: 'artifact' },
        el('span', { className: 'artifact-icon', html: ICONS.file }),
        el(
            'span',
            { className: 'artifact-text' },
            el('span', { className: 'artifact-name', text: String(a.name ?? '') }),
            el('span', { className: 'artifact-meta', text: parts.join(' · ') }),
        ),
    );
}

function finishTurn(turn, payload, label) {
    expireApprovals(turn);
    turn.steps.classList.add('done');
    spinnerWatch.unobserve(turn.spinner);
    turn.spinner.remove();
    turn.steps.open = false;
    // The task's own count of the steps it began, which its history entry holds too: it includes
    // a step that was waiting for approval or still under way when the task was stopped, which
    // never got a card of its own.
    const used = payload.steps_used;
    const count = Number.isInteger(used) && used >= 0 ? used : turn.count;
    turn.label.textContent = label ?? done_label(count, payload.success === true);

    const artifacts = Array.isArray(payload.artifacts) ? payload.artifacts : [];
    let blocks = artifacts.filter((a) => a?.kind === 'text').flatMap((a) => render_markdown_lite(a.text ?? ''));
    if (blocks.length === 0) blocks = render_markdown_lite(payload.summary ?? '');
    turn.result.hidden = false;
    turn.result.append(el('div', { className: `answer${payload.success === true ? '' : ' failed'}` }, ...blocks));
    const files = artifacts.filter((a) => a && a.kind !== 'text');
    if (files.length) turn.result.append(el('div', { className: 'artifacts' }, ...files.map(artifactChip)));
}

// ---- task events ----

// Steps, approvals and the answer of a task go to that task's own turn and to no other. The page's
// own task has the turn it started; a task that runs without one (started by a phone or the
// scheduler, or one that was running when this page was loaded afresh, whose latest step and
// pending approval the native side sends again) gets a turn of its own, which runs with the stop
// button like the page's own.

// Steps are drawn at most ten times a second. Each drawing costs the web view a whole new frame
// of the window, and a fast task sends far more steps than anyone can read one by one: those that
// come within a tenth of a second of the last drawing wait for the next one and are drawn together.
// A step after a pause is drawn at once. Other events of a task draw its waiting steps first, so
// that everything keeps its order. A card appears in place and the transcript jumps to it: a card
// that slid in, or a transcript that glided, redrew the whole window on every display frame of the
// motion, which cost more than the step itself.
//
// The cards of a drawing go in once their thumbnails have loaded (at most THUMB_WAIT_MS later): a
// card drawn before its image had come made the window be drawn twice, and each drawing keeps the
// web view's display refresh running for a while. Meanwhile the task's later events wait, and then
// come in their order.
const STEP_DRAW_MS = 100;
const THUMB_WAIT_MS = 100;

const drawing = { waiting: [], timer: null, lastAt: -Infinity, loading: false, held: [] };

function drawSteps() {
    clearTimeout(drawing.timer);
    drawing.timer = null;
    if (drawing.loading || drawing.waiting.length === 0) return;
    const batch = drawing.waiting.map(([turn, record, phase]) => ({
        turn, record, phase, card: turn.steps.open ? stepCard(record) : null,
    }));
    drawing.waiting = [];
    const images = batch.flatMap(({ card }) => card?.querySelector('img.thumb') ?? []);
    if (images.length === 0) {
        addSteps(batch);
        return;
    }
    drawing.loading = true;
    for (const image of images) loadThumb(image);
    const loaded = images.map((image) => new Promise((done) => {
        image.addEventListener('load', done, { once: true });
        image.addEventListener('error', done, { once: true });
    }));
    const limit = new Promise((done) => setTimeout(done, THUMB_WAIT_MS));
    Promise.race([Promise.all(loaded), limit]).then(() => {
        drawing.loading = false;
        addSteps(batch);
        const held = drawing.held;
        drawing.held = [];
        for (const [name, payload] of held) onTaskEvent(name, payload);
    });
}

function addSteps(batch) {
    drawing.lastAt = performance.now();
    for (const { turn, record, phase, card } of batch) {
        turn.count = record.step;
        turn.label.textContent = step_label(record.step, record.max_steps, phase);
        turn.records.push(record);
        // A closed turn makes its cards when it is opened.
        if (turn.steps.open) addCard(turn, card ?? stepCard(record));
    }
    scrollToBottom(false);
    if (drawing.waiting.length > 0) drawing.timer = setTimeout(drawSteps, STEP_DRAW_MS);
}

function onStep(turn, p) {
    if (p.phase === 'waiting_confirm') return;
    drawing.waiting.push([turn, stepRecord(p), p.phase]);
    if (drawing.timer !== null || drawing.loading) return;
    const wait = drawing.lastAt + STEP_DRAW_MS - performance.now();
    if (wait <= 0) drawSteps();
    else drawing.timer = setTimeout(drawSteps, wait);
}

function onConfirm(turn, p) {
    turn.result.hidden = false;
    turn.result.append(approvalCard(turn, p));
    scrollToBottom();
}

function endTurn(turn, p) {
    finishTurn(turn, p);
    state.ended.add(turn.taskId);
    state.turn = null;
    setRunning(false);
    scrollToBottom();
}

const HANDLERS = { 'task://step': onStep, 'task://confirm': onConfirm, 'task://done': endTurn };

// A turn for a running task that this page did not start.
function adoptTask(taskId) {
    state.hasMessages = true;
    ui.messages.querySelector('.welcome')?.remove();
    const turn = newTurn(taskId);
    ui.messages.append(turn.root);
    state.turn = turn;
    setRunning(true);
    return turn;
}

function onTaskEvent(name, payload) {
    if (state.holding) {
        state.held.push([name, payload]);
        return;
    }
    // A step may join the next drawing at once, unless an event that came before it waits.
    if (drawing.loading && (name !== 'task://step' || drawing.held.length > 0)) {
        drawing.held.push([name, payload]);
        return;
    }
    const p = payload ?? {};
    const id = typeof p.task_id === 'string' ? p.task_id : null;
    let turn = state.turn;
    if (turn === null) {
        // Only one task runs at a time: an event of an ended task is a late one, and an end
        // without a turn has nothing to end.
        if (id === null || name === 'task://done' || state.ended.has(id)) return;
        turn = adoptTask(id);
    }
    // (A start answered without an id leaves its turn open to the one task that runs.)
    if (turn.taskId !== null && turn.taskId !== id) return;
    if (name !== 'task://step') {
        drawSteps();
        if (drawing.loading) {
            drawing.held.push([name, payload]);
            return;
        }
    }
    HANDLERS[name](turn, p);
}

function releaseHeld() {
    state.holding = false;
    const held = state.held;
    state.held = [];
    for (const [name, payload] of held) onTaskEvent(name, payload);
}

// ---- starting ----

// Starts a task unless one is running (one task at a time: a start that comes after an awaited
// routing answer or a device choice may find that another started meanwhile). Returns whether it
// started; a refused start leaves the running task's turn and state alone.
function start(text, target = 'auto', sent = null) {
    if (state.running || state.turn) return false;
    state.hasMessages = true;
    ui.messages.querySelector('.welcome')?.remove();
    if (sent) endWaiting(sent);
    else ui.messages.append(el('div', { className: 'msg user-msg' }, el('div', { className: 'bubble', text })));
    const turn = newTurn();
    ui.messages.append(turn.root);
    state.turn = turn;
    state.holding = true;
    setRunning(true);
    scrollToBottom();

    invoke_backend('start_task', { instruction: text, target, maxSteps: null }).then(
        (id) => {
            turn.taskId = typeof id === 'string' ? id : null;
            releaseHeld();
        },
        (reason) => {
            state.holding = false;
            finishTurn(turn, { success: false, summary: error_text(reason), artifacts: [] }, "Couldn't start");
            // Nothing of any task goes to a turn that never started one.
            state.turn = null;
            setRunning(false);
            scrollToBottom();
            releaseHeld();
        },
    );
    return true;
}

// A typed task shows its bubble as soon as it is sent, in a waiting state: choosing where it runs
// may wait for the program to finish starting (every command but the window's does), or for the
// model. A short note says so when the wait is noticeable.
function showSent(text) {
    state.hasMessages = true;
    ui.messages.querySelector('.welcome')?.remove();
    const sent = el(
        'div',
        { className: 'msg user-msg sent-waiting' },
        el('div', { className: 'bubble', text }),
        el('div', { className: 'sent-note', text: 'Pelora is getting ready…' }),
    );
    ui.messages.append(sent);
    state.sent = sent;
    scrollToBottom();
    return sent;
}

function endWaiting(sent) {
    sent.classList.remove('sent-waiting');
    sent.querySelector('.sent-note')?.remove();
    if (state.sent === sent) state.sent = null;
}

// A sent task that does not start after all (the device choice was cancelled) takes its bubble
// back.
function dropSent(sent) {
    if (!sent) return;
    endWaiting(sent);
    sent.remove();
    state.hasMessages = ui.messages.querySelector('.msg') !== null;
    if (!state.hasMessages) showWelcome().catch(ignore);
}

// A typed task that could not start because another one started meanwhile goes back into the
// composer (when that is empty), for the user to send once the other ends.
function startTyped(text, target, sent = null) {
    if (start(text, target, sent)) return;
    dropSent(sent);
    if (ui.prompt.value.trim() === '') {
        ui.prompt.value = text;
        grow();
    }
}

function closePicker() {
    if (!state.picker) return;
    state.picker.scrim.remove();
    // A panel that was closed meanwhile stays inert like every closed one.
    for (const node of state.picker.inert) node.inert = panel_closed(node);
    state.picker = null;
    ui.prompt.focus();
}

// Asks which device should run the task; nothing starts when the user cancels. The picker is
// modal: it takes the keyboard focus and the rest of the window is inert (the composer cannot send)
// until it closes.
function pickDevice(text, devices, sent = null) {
    closePicker();
    const close = () => {
        closePicker();
        dropSent(sent);
    };
    const choices = (Array.isArray(devices) ? devices : []).map((d) =>
        el(
            'button',
            {
                className: 'device-choice',
                attrs: { type: 'button' },
                on: {
                    click: () => {
                        closePicker();
                        startTyped(text, d.device_id, sent);
                    },
                },
            },
            el('span', { className: 'device-icon', html: device_icon(d.device_type) }),
            el('span', { className: 'device-name', text: String(d.name ?? '') }),
            el('span', { className: 'device-type', text: String(d.device_type ?? '') }),
        ),
    );
    const scrim = el(
        'div',
        { className: 'picker-scrim' },
        el(
            'div',
            { className: 'picker', attrs: { role: 'dialog', 'aria-modal': 'true' } },
            el('h2', { className: 'picker-title', text: 'Which device?' }),
            el('p', { className: 'picker-task', text: `“${text}”` }),
            el('div', { className: 'picker-list' }, ...choices),
            el('button', { className: 'btn btn-ghost picker-cancel', text: 'Cancel', attrs: { type: 'button' }, on: { click: close } }),
        ),
    );
    scrim.addEventListener('click', (e) => {
        if (e.target === scrim) close();
    });
    // Tab goes round the picker's buttons.
    scrim.addEventListener('keydown', (e) => {
        if (e.key !== 'Tab') return;
        const buttons = [...scrim.querySelectorAll('button')];
        const at = buttons.indexOf(document.activeElement);
        e.preventDefault();
        buttons[(at + (e.shiftKey ? -1 : 1) + buttons.length) % buttons.length].focus();
    });
    // Everything else in the window stops taking clicks and the keyboard while the picker is open.
    const inert = [...document.body.children].filter((node) => !node.inert);
    for (const node of inert) node.inert = true;
    state.picker = { scrim, inert };
    document.body.append(scrim);
    (scrim.querySelector('.device-choice') ?? scrim.querySelector('.picker-cancel')).focus();
}

async function routeAndStart(text, sent = null) {
    let target = { kind: 'single' };
    try {
        target = await invoke_backend('resolve_task_target', { instruction: text });
    } catch {
        // routing failed: the task runs where the agent decides
    }
    // A task started elsewhere in the page meanwhile (the scheduler's "Run now instead") runs alone.
    if (state.running) return startTyped(text, 'auto', sent);
    switch (target?.kind) {
        case 'desktop':
            return startTyped(text, 'desktop', sent);
        case 'device':
            return startTyped(text, target.device_id, sent);
        case 'ask':
            return pickDevice(text, target.devices, sent);
        default:
            return startTyped(text, 'auto', sent);
    }
}

async function parseSchedule(text) {
    setBusy(true);
    try {
        return await invoke_backend('parse_schedule', { instruction: text, now: local_time_text() });
    } finally {
        setBusy(false);
    }
}

async function submit() {
    const text = ui.prompt.value.trim();
    if (text === '' || state.running || state.busy || state.picker || state.sent) return;
    if (has_schedule_words(text)) {
        const draft = await parseSchedule(text).catch(() => null);
        // A task started from elsewhere in the page meanwhile keeps the text for later.
        if (state.running) return;
        if (draft?.is_schedule === true) {
            clearPrompt();
            dispatch_page_event('pelora:schedule-draft', { draft, atMs: draft_time(draft), fromAuto: true });
            return;
        }
    }
    clearPrompt();
    await routeAndStart(text, showSent(text));
}

async function scheduleFromComposer() {
    const text = ui.prompt.value.trim();
    if (text === '' || state.busy || state.picker) return;
    clearPrompt();
    dispatch_page_event('pelora:schedule-loading', { task: text });
    const reply = await parseSchedule(text).catch(() => null);
    const draft =
        reply && typeof reply === 'object'
            ? { ...reply, is_schedule: true }
            : { is_schedule: true, task: text, target: null, date: null, time: null, in_minutes: null, repeat: null, autopilot: null };
    dispatch_page_event('pelora:schedule-draft', { draft, atMs: draft_time(draft), fromAuto: false });
}

// ---- dictation ----

function setListening(on) {
    state.listening = on;
    ui.mic.classList.toggle('listening', on);
    ui.mic.title = on ? 'Stop listening' : 'Speak a task';
    ui.listenBar.hidden = !on;
    ui.composer.classList.toggle('listening', on);
}

// Dictation where the web view offers speech recognition; elsewhere the button only focuses the
// text box.
function startDictation() {
    const Recognition = globalThis.SpeechRecognition ?? globalThis.webkitSpeechRecognition;
    if (typeof Recognition !== 'function') {
        ui.mic.addEventListener('click', () => ui.prompt.focus());
        return;
    }
    const recognizer = new Recognition();
    recognizer.lang = 'en-US';
    recognizer.interimResults = true;
    recognizer.continuous = false;
    let prefix = '';
    recognizer.onresult = (e) => {
        const heard = [];
        for (let i = e.resultIndex; i < e.results.length; i++) heard.push(e.results[i][0].transcript);
        ui.prompt.value = `${prefix}${prefix ? ' ' : ''}${heard.join('')}`;
        grow();
    };
    recognizer.onend = () => setListening(false);
    recognizer.onerror = () => setListening(false);
    ui.mic.addEventListener('click', () => {
        if (state.listening) {
            recognizer.stop();
            return;
        }
        prefix = ui.prompt.value.trim();
        setListening(true);
        try {
            recognizer.start();
        } catch {
            setListening(false);
        }
    });
}

// ---- start-up ----

export function start_chat() {
    ui.messages = document.getElementById('messages');
    ui.prompt = document.getElementById('prompt');
    ui.send = document.getElementById('send-btn');
    ui.mic = document.getElementById('mic-btn');
    ui.sched = document.getElementById('sched-btn');
    ui.composer = document.getElementById('composer');
    ui.listenBar = document.getElementById('listen-bar');

    ui.prompt.addEventListener('input', grow);
    ui.prompt.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
        e.preventDefault();
        if (!state.running) submit();
    });
    ui.send.addEventListener('click', () => {
        if (!state.running) return submit();
        // A stopped task takes no answer any more: its approvals die with the click.
        if (state.turn) expireApprovals(state.turn);
        invoke_backend('cancel_task', {}).catch(ignore);
    });
    ui.sched.addEventListener('click', scheduleFromComposer);
    startDictation();

    document.addEventListener('pelora:configured', showWelcome);
    // A keyring unlocked after the start makes the stored key readable: the devices change with it
    // (the device key is read then), and the welcome asks again whether a key is configured.
    listen_backend_event('devices://changed', () => showWelcome().catch(ignore));
    document.addEventListener('pelora:example', (e) => {
        ui.prompt.value = String(e.detail ?? '');
        grow();
        ui.prompt.focus();
    });
    document.addEventListener('pelora:run-now', (e) => {
        const text = String(e.detail ?? '').trim();
        if (text !== '') start(text, 'auto');
    });

    for (const name of Object.keys(HANDLERS)) listen_backend_event(name, (e) => onTaskEvent(name, e.payload));

    renderSendButton();
    grow();
    requestAnimationFrame(grow);
    document.fonts?.ready.then(grow, ignore);
    showWelcome();
    // The window opens for typing a task.
    ui.prompt.focus();
}
