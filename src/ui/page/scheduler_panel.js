// SchedulerPanel: a small form that creates scheduled tasks, the list of schedules the native side
// keeps, and the banner of a schedule draft that the chat hands over to be confirmed here.

import { error_text, invoke_backend, listen_backend_event } from './bridge.js';
import { is_switch_on, set_line, set_switch, switch_control, switch_row } from './controls.js';
import { dispatch_page_event, el } from './dom.js';
import { ICONS } from './icons.js';

const HOUR_MS = 3600000;
const MINUTE_MS = 60000;
const FLASH_MS = 1200;
const LAST_RESULT_CHARS = 60;
const REPEATS = [
    ['once', 'Once'],
    ['hourly', 'Hourly'],
    ['daily', 'Daily'],
    ['weekdays', 'Weekdays'],
    ['weekly', 'Weekly'],
];
const QUICK = [
    ['in 15m', 15],
    ['in 1h', 60],
    ['tomorrow', 1440],
];

const ui = {};
// Whether the date and time fields still hold the page's own suggestion (an hour from when it was
// made) rather than a time the user or a draft chose.
let suggested = false;
const ignore = () => {};
const pad = (n) => String(n).padStart(2, '0');

// The date and time fields' texts for a moment, in local time.
function local_fields(ms) {
    const d = new Date(ms);
    return { date: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, time: `${pad(d.getHours())}:${pad(d.getMinutes())}` };
}

// The chosen moment: the local date and time of the two fields, or an hour from now when either is
// empty or they make no valid moment.
function chosen_time(date, time, now = Date.now()) {
    const d = /^(\d{4,})-(\d{2})-(\d{2})$/.exec(date ?? '');
    const t = /^(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(time ?? '');
    if (!d || !t) return now + HOUR_MS;
    const at = new Date(Number(d[1]), Number(d[2]) - 1, Number(d[3]), Number(t[1]), Number(t[2]), Number(t[3] ?? 0));
    const valid = at.getFullYear() === Number(d[1]) && at.getMonth() === Number(d[2]) - 1 && at.getDate() === Number(d[3]);
    const ms = at.getTime();
    return valid && Number.isFinite(ms) ? ms : now + HOUR_MS;
}

function relative_text(chosen, now = Date.now()) {
    const m = Math.round((chosen - now) / MINUTE_MS);
    if (m < 0) return 'in the past — it will run at the next slot';
    if (m < 60) return `in ${m} min`;
    if (m < 1440) return `in ${Math.round(m / 60)} h`;
    return `in ${Math.round(m / 1440)} d`;
}

function repeat_text(repeat) {
    const kind = repeat?.kind;
    if (kind === 'every_minutes') return `every ${repeat.minutes}m`;
    return ['hourly', 'daily', 'weekdays', 'weekly'].includes(kind) ? kind : 'once';
}

function updateHint() {
    const now = Date.now();
    const chosen = chosen_time(ui.date.value, ui.time.value, now);
    const when = new Date(chosen).toLocaleString([], { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
    ui.hint.textContent = `${when} · ${relative_text(chosen, now)}`;
}

function setWhen(ms, { suggestion = false } = {}) {
    const { date, time } = local_fields(ms);
    ui.date.value = date;
    ui.time.value = time;
    suggested = suggestion;
    updateHint();
}

const suggest = () => setWhen(Date.now() + HOUR_MS, { suggestion: true });

// Called each time the panel opens: a suggestion made long ago that has fallen into the past is
// made afresh, and the hint's "in …" part is brought up to date.
export function scheduler_opened() {
    if (!ui.date) return;
    if (suggested && chosen_time(ui.date.value, ui.time.value) < Date.now()) suggest();
    else updateHint();
}

// ---- the list ----

function scheduleCard(s) {
    const status = String(s.status ?? '');
    const finished = status === 'done' || status === 'failed';
    const when = finished
        ? status
        : new Date(Number(s.next_run_ms)).toLocaleString([], { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    let meta = `${String(s.target ?? '')}${s.autopilot === true ? ' · autopilot' : ''} · ${repeat_text(s.repeat)}`;
    if (s.last_result !== null && s.last_result !== undefined) {
        const chars = [...String(s.last_result)];
        meta += ` · last: ${chars.length > LAST_RESULT_CHARS ? `${chars.slice(0, LAST_RESULT_CHARS).join('')}…` : chars.join('')}`;
    }
    return el(
        'article',
        { className: 'sched-item', attrs: { 'data-id': String(s.id ?? '') } },
        el(
            'div',
            { className: 'sched-head' },
            el('span', { className: `status-chip status-${status}`, text: status.toUpperCase() }),
            el('span', { className: 'sched-when', text: when }),
            el('button', {
                className: 'sched-delete',
                title: 'Delete',
                text: '✕',
                attrs: { type: 'button' },
                on: { click: () => remove(s.id).catch(ignore) },
            }),
        ),
        el('div', { className: 'sched-instruction', text: String(s.instruction ?? '') }),
        el('div', { className: 'sched-meta', text: meta }),
    );
}

function showList(list) {
    if (!Array.isArray(list)) return;
    if (list.length === 0) {
        ui.list.replaceChildren(el('p', { className: 'empty-note', text: 'No scheduled tasks yet.' }));
        return;
    }
    const sorted = list.filter((s) => s !== null && typeof s === 'object').sort((a, b) => Number(a.next_run_ms) - Number(b.next_run_ms));
    ui.list.replaceChildren(...sorted.map(scheduleCard));
}

async function loadList() {
    try {
        showList(await invoke_backend('list_schedules', {}));
    } catch {
        // the list stays as it was
    }
}

async function remove(id) {
    try {
        await invoke_backend('cancel_schedule', { id });
    } catch (e) {
        set_line(ui.message, error_text(e), 'bad');
        return;
    }
    await loadList();
}

// ---- the form ----

async function create() {
    const instruction = ui.task.value.trim();
    if (instruction === '') {
        set_line(ui.message, 'Enter a task first.', 'bad');
        return;
    }
    const kind = REPEATS.some(([value]) => value === ui.repeat.value) ? ui.repeat.value : 'once';
    const schedule = {
        instruction,
        target: ui.target.value,
        at_ms: chosen_time(ui.date.value, ui.time.value),
        repeat: { kind },
        autopilot: is_switch_on(ui.autopilot),
    };
    try {
        await invoke_backend('create_schedule', { schedule });
    } catch (e) {
        set_line(ui.message, error_text(e), 'bad');
        return;
    }
    ui.task.value = '';
    ui.banner.hidden = true;
    set_line(ui.message, 'Scheduled.', 'good');
    await loadList();
}

// ---- drafts from the chat ----

function showBanner(ready, title, sub, fromAuto) {
    ui.banner.hidden = false;
    ui.banner.classList.toggle('ready', ready);
    ui.bannerTitle.textContent = title;
    ui.bannerSub.textContent = sub;
    ui.runNow.hidden = !fromAuto;
    set_line(ui.message, '');
}

function onLoading(detail) {
    ui.task.value = String(detail?.task ?? '');
    showBanner(false, 'Reading your task…', 'Filling in the schedule for you.', false);
    dispatch_page_event('pelora:open-scheduler');
}

function onDraft(detail) {
    const draft = detail?.draft ?? {};
    const fromAuto = detail?.fromAuto === true;
    if (typeof draft.task === 'string' && draft.task !== '') ui.task.value = draft.task;
    if (draft.target === 'phone' || draft.target === 'desktop') ui.target.value = draft.target;
    if (draft.repeat !== null && draft.repeat !== undefined) ui.repeat.value = String(draft.repeat);
    if (detail?.atMs !== null && detail?.atMs !== undefined && Number.isFinite(Number(detail.atMs))) setWhen(Number(detail.atMs));
    if (draft.autopilot !== null && draft.autopilot !== undefined) set_switch(ui.autopilot, draft.autopilot === true);
    showBanner(
        true,
        'Scheduled task detected',
        fromAuto ? 'Review and confirm — or run it now instead.' : 'Review the details and confirm.',
        fromAuto,
    );
    dispatch_page_event('pelora:open-scheduler');
    ui.submit.classList.add('flash');
    setTimeout(() => ui.submit.classList.remove('flash'), FLASH_MS);
}

function runNow() {
    const text = ui.task.value.trim();
    ui.task.value = '';
    ui.banner.hidden = true;
    dispatch_page_event('pelora:close-scheduler');
    if (text !== '') dispatch_page_event('pelora:run-now', text);
}

// ---- building ----

const select = (id, options, label) =>
    el('select', { id, attrs: { 'aria-label': label } }, ...options.map(([value, text]) => el('option', { text, attrs: { value } })));

export function start_scheduler_panel() {
    const host = document.getElementById('sched-scroll');
    if (!host) return;
    ui.bannerTitle = el('div', { className: 'banner-title' });
    ui.bannerSub = el('div', { className: 'banner-sub' });
    ui.runNow = el('button', { id: 'sched-run-now', className: 'btn btn-ghost btn-small', text: 'Run now instead', attrs: { type: 'button' }, on: { click: runNow } });
    ui.banner = el(
        'div',
        { id: 'sched-banner', className: 'draft-banner', attrs: { hidden: '' } },
        el('span', { className: 'banner-icon', html: ICONS.sparkle }),
        el('div', { className: 'banner-text' }, ui.bannerTitle, ui.bannerSub),
        ui.runNow,
    );
    ui.task = el('textarea', { id: 'sched-task', className: 'field', attrs: { rows: '2', placeholder: 'e.g. Open Clock and set an alarm for 6 PM' } });
    ui.target = select('sched-target', [['phone', 'Phone'], ['desktop', 'Desktop']], 'Runs on');
    ui.repeat = select('sched-repeat', REPEATS, 'Repeat');
    const edited = () => {
        suggested = false;
        updateHint();
    };
    ui.date = el('input', { id: 'sched-date', className: 'field', attrs: { type: 'date', 'aria-label': 'Date' }, on: { input: edited, change: edited } });
    ui.time = el('input', { id: 'sched-time', className: 'field', attrs: { type: 'time', 'aria-label': 'Time' }, on: { input: edited, change: edited } });
    ui.hint = el('p', { id: 'sched-hint', className: 'field-hint' });
    ui.autopilot = switch_control('sched-autopilot', 'Run in autopilot', true);
    ui.submit = el('button', { id: 'sched-submit', className: 'btn btn-primary wide', text: 'Schedule task', attrs: { type: 'button' }, on: { click: () => create().catch(ignore) } });
    ui.message = el('p', { id: 'sched-message', className: 'result-line' });
    ui.list = el('div', { id: 'sched-list', className: 'sched-list' });

    const label = (text) => el('span', { className: 'field-label', text });
    host.append(
        ui.banner,
        el('div', { className: 'form-block' }, label('Task'), ui.task),
        el(
            'div',
            { className: 'form-pair' },
            el('div', { className: 'form-block' }, label('Runs on'), ui.target),
            el('div', { className: 'form-block' }, label('Repeat'), ui.repeat),
        ),
        el(
            'div',
            { className: 'form-block' },
            label('Runs at'),
            el('div', { className: 'form-pair' }, ui.date, ui.time),
            el(
                'div',
                { className: 'quick-row' },
                ...QUICK.map(([text, minutes]) =>
                    el('button', { className: 'quick-btn', text, attrs: { type: 'button' }, on: { click: () => setWhen(Date.now() + minutes * MINUTE_MS) } }),
                ),
            ),
            ui.hint,
        ),
        el('div', { className: 'card sched-switch' }, switch_row('Run in autopilot', null, 'This task auto-approves its own confirmations.', ui.autopilot)),
        ui.submit,
        ui.message,
        ui.list,
    );
    suggest();

    document.addEventListener('pelora:schedule-loading', (e) => onLoading(e.detail));
    document.addEventListener('pelora:schedule-draft', (e) => onDraft(e.detail));
    listen_backend_event('schedules://changed', (e) => showList(e.payload));
    loadList().catch(ignore);
}
