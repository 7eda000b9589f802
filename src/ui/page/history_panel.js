// HistoryPanel: the tasks this desktop has run, newest first, as the native side keeps them, with
// a search, a status filter and a clear that asks for the pairing password when one is set.

import { error_text, invoke_backend, listen_backend_event } from './bridge.js';
import { el } from './dom.js';
import { ICONS } from './icons.js';
import { ModalDialog } from './widgets.js';

const LIMIT = 200;
const STATUSES = [
    ['all', 'All'],
    ['done', 'Succeeded'],
    ['failed', 'Failed'],
    ['cancelled', 'Cancelled'],
];

// The native side writes a task's history line just after it announces the end, so a reload on
// "task://done" looks again, after these pauses, until the entry of that task is in the list.
const DONE_RETRY_MS = [150, 300, 600, 1200, 2400, 4800];

const ui = {};
let entries = [];
let doneWatch = 0;
const ignore = () => {};
const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

// "1m 15s" for 75 s; an end before the start counts as 0 s.
function duration_text(at, ended) {
    const d = Math.max(0, Math.round((Number(ended) - Number(at)) / 1000)) || 0;
    return d < 60 ? `${d}s` : `${Math.floor(d / 60)}m ${d % 60}s`;
}

// The local time for a start today, else the day and short month before it.
function start_time_text(ms, now = new Date()) {
    const at = new Date(Number(ms));
    const time = at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    if (at.toDateString() === now.toDateString()) return time;
    return `${at.toLocaleDateString([], { day: 'numeric', month: 'short' })} · ${time}`;
}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const text = (value) => (value === null || value === undefined ? '' : String(value));

function idChip(id) {
    return el('span', { className: 'id-chip', title: 'Device id', text: text(id) });
}

function entryCard(e) {
    const status = e.status === 'done' ? 'Succeeded' : e.status === 'cancelled' ? 'Cancelled' : 'Failed';
    const statusClass = e.status === 'done' ? 'good' : e.status === 'cancelled' ? 'cancelled' : 'bad';
    const target = e.target_device ? text(e.target_device) : e.target === 'desktop' ? 'This desktop' : 'Phone';
    const meta = [plural(Number(e.steps) || 0, 'step'), duration_text(e.at, e.ended)];
    const files = Array.isArray(e.artifacts) ? e.artifacts.length : 0;
    if (files > 0) meta.push(plural(files, 'file'));
    const summary = text(e.summary);
    return el(
        'article',
        { className: 'hist-entry' },
        el(
            'div',
            { className: 'hist-head' },
            el('span', { className: `hist-status ${statusClass}`, text: status }),
            el('span', { className: 'hist-time', text: start_time_text(e.at) }),
        ),
        el('div', { className: 'hist-instruction', text: text(e.instruction) }),
        el(
            'div',
            { className: 'hist-route' },
            el('span', { text: text(e.origin) }),
            e.origin_id ? idChip(e.origin_id) : null,
            el('span', { className: 'hist-arrow', html: ICONS.arrow }),
            el('span', { text: target }),
            e.target_device_id ? idChip(e.target_device_id) : null,
        ),
        el('div', { className: 'hist-meta', text: meta.join(' · ') }),
        summary === '' ? null : el('div', { className: 'hist-summary', text: summary }),
    );
}

function filter() {
    const query = ui.search.value.trim().toLowerCase();
    const status = ui.status.value;
    const shown = entries.filter((e) => {
        if (status !== 'all' && e.status !== status) return false;
        if (query === '') return true;
        return [e.instruction, e.summary, e.origin, e.target_device].some((v) => text(v).toLowerCase().includes(query));
    });
    if (entries.length === 0) {
        ui.list.replaceChildren(el('p', { className: 'empty-note', text: 'No tasks yet. Run one and it will appear here.' }));
    } else if (shown.length === 0) {
        ui.list.replaceChildren(el('p', { className: 'empty-note', text: 'Nothing matches that.' }));
    } else {
        ui.list.replaceChildren(...shown.map(entryCard));
    }
}

async function load() {
    let list;
    try {
        list = await invoke_backend('list_history', { limit: LIMIT });
    } catch {
        list = [];
    }
    entries = (Array.isArray(list) ? list : []).filter((e) => e !== null && typeof e === 'object').slice(0, LIMIT);
    filter();
}

// Reloads for a task that just ended until its entry shows (a newer end takes over the watch).
async function loadAfterDone(taskId) {
    const watch = ++doneWatch;
    const listed = () => typeof taskId !== 'string' || entries.some((e) => e.id === taskId);
    await load();
    for (const ms of DONE_RETRY_MS) {
        if (listed() || watch !== doneWatch) return;
        await pause(ms);
        if (watch !== doneWatch) return;
        await load();
    }
}

async function clearHistory() {
    const needsPassword = await invoke_backend('history_clear_needs_password', {}).catch(() => false);
    const answer = await ModalDialog({
        title: 'Clear task history?',
        body: 'Erases the record of every task on this machine. It cannot be undone, and there is no copy anywhere else.',
        confirmLabel: 'Clear history',
        danger: true,
        password: needsPassword === true ? { label: 'Pairing password', placeholder: 'The password devices pair with' } : null,
    });
    if (answer === false) return;
    try {
        await invoke_backend('clear_history', needsPassword === true ? { password: answer } : {});
    } catch (e) {
        await ModalDialog({ title: 'History not cleared', body: error_text(e), confirmLabel: 'OK', cancelLabel: 'Close' });
        return;
    }
    await load();
}

export function start_history_panel(host) {
    ui.search = el('input', {
        id: 'hist-search',
        className: 'field search-field',
        attrs: { type: 'search', placeholder: 'Search tasks, results or devices', 'aria-label': 'Search tasks' },
        on: { input: filter },
    });
    ui.status = el(
        'select',
        { id: 'hist-filter', className: 'hist-filter', attrs: { 'aria-label': 'Status' }, on: { change: filter } },
        ...STATUSES.map(([value, label]) => el('option', { text: label, attrs: { value } })),
    );
    ui.list = el('div', { id: 'hist-list', className: 'hist-list' }, el('p', { className: 'empty-note', text: 'Loading…' }));
    host.append(
        el('p', {
            className: 'panel-note',
            text: 'Every task this desktop has run — typed here, sent from any paired device, or fired on a schedule. Kept on this machine only.',
        }),
        el(
            'div',
            { className: 'hist-tools' },
            el('label', { className: 'search-box' }, el('span', { className: 'search-icon', html: ICONS.search }), ui.search),
            ui.status,
        ),
        ui.list,
        el(
            'div',
            { className: 'hist-footer' },
            el('button', { id: 'hist-refresh', className: 'link-btn', text: 'Refresh', attrs: { type: 'button' }, on: { click: () => load().catch(ignore) } }),
            el('button', { id: 'hist-clear', className: 'link-btn bad', text: 'Clear history', attrs: { type: 'button' }, on: { click: () => clearHistory().catch(ignore) } }),
        ),
    );
    document.addEventListener('pelora:history-refresh', () => load().catch(ignore));
    listen_backend_event('task://done', (e) => loadAfterDone(e.payload?.task_id).catch(ignore));
    load().catch(ignore);
}
