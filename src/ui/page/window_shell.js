// WindowShell: the frame of the page that stands in for the native title bar of the frameless
// window. It opens and closes the drawer and the two side panels, turns the window into a bubble
// and back, closes it, drives the glass transparency and shows received files.

import { error_text, invoke_backend, listen_backend_event } from './bridge.js';
import { dispatch_page_event, storage_get, storage_set } from './dom.js';
import { MAKER_URL } from './build_settings.js';
import { scheduler_opened } from './scheduler_panel.js';
import { SECTION_IDS } from './sidebar.js';
import { Toast } from './widgets.js';

export const GLASS_KEY = 'pelora.glass';
const GLASS_DEFAULT = 30;
const CONFIGURE_SCROLL_DELAY_MS = 400;
const FLASH_MS = 1500;

const ignore = () => {};
const body = () => document.body;

// The glass alpha and tint strength for a transparency in percent.
export function glass_values(percent) {
    const fraction = 1 - percent / 100;
    return {
        alpha: Math.max(0.15, Math.min(0.92, fraction)),
        tint: Math.max(0, Math.min(255, Math.round(255 * fraction))),
    };
}

// The stored transparency: missing, not a number or 0 gives the default.
export function stored_glass(text) {
    const value = Number(text ?? String(GLASS_DEFAULT));
    return Number.isFinite(value) && value !== 0 ? value : GLASS_DEFAULT;
}

// Whether the window is see-through, as the shell's answer to the tint says: it refuses the tint
// where it cannot be (no compositing desktop, or a renderer without translucency), and there no
// backdrop blur is drawn either, so the page makes its glass opaque and the control gives the
// shell's reason, which is the only one that knows. The latest answer counts; each move of the
// control asks again.
const GLASS_REFUSED_PREFIX = 'no glass backdrop available: ';
const GLASS_REFUSED_FALLBACK = 'Transparency is not available on this desktop.';

// The shell's reason as a sentence of the note.
function glassNote(refusal) {
    let reason = String(refusal ?? '').trim();
    if (reason.startsWith(GLASS_REFUSED_PREFIX)) reason = reason.slice(GLASS_REFUSED_PREFIX.length).trim();
    if (reason === '') return GLASS_REFUSED_FALLBACK;
    reason = reason[0].toUpperCase() + reason.slice(1);
    return /[.!?]$/.test(reason) ? reason : `${reason}.`;
}

let tintAsked = 0;
function showGlass(seeThrough, refusal) {
    body().classList.toggle('glass-off', !seeThrough);
    const note = document.getElementById('glass-note');
    if (!note) return;
    note.hidden = seeThrough;
    if (!seeThrough) note.textContent = glassNote(refusal);
}

function setGlassAlpha(percent) {
    document.documentElement.style.setProperty('--glass-alpha', String(glass_values(percent).alpha));
}

// The stored transparency, as the page's surfaces show it: before the window's first frame.
export function show_stored_glass() {
    setGlassAlpha(stored_glass(storage_get(GLASS_KEY)));
}

function applyGlass(percent) {
    setGlassAlpha(percent);
    const { tint } = glass_values(percent);
    const label = document.getElementById('glass-value');
    if (label) label.textContent = `${percent}%`;
    const asked = ++tintAsked;
    invoke_backend('set_window_tint', { alpha: tint }).then(
        () => asked === tintAsked && showGlass(true),
        (reason) => asked === tintAsked && showGlass(false, error_text(reason)),
    );
}

function bindGlass() {
    const range = document.getElementById('glass-range');
    const percent = stored_glass(storage_get(GLASS_KEY));
    if (range) range.value = String(percent);
    applyGlass(percent);
    range?.addEventListener('input', () => {
        const value = Number(range.value);
        applyGlass(value);
        storage_set(GLASS_KEY, String(value));
    });
}

// The panels by the body class that opens them, topmost first.
const PANELS = [
    ['hist-open', 'hist-panel'],
    ['sched-open', 'sched-panel'],
    ['drawer-open', 'drawer'],
];

// The keyboard goes to the task box. While a task runs the box is disabled: the focus then leaves
// whatever held it (so Enter does not press a hidden or panel-opening button), and the box takes it
// once the task ends.
function focusPrompt() {
    const prompt = document.getElementById('prompt');
    if (prompt && !prompt.disabled) prompt.focus();
    else if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
}

// A panel takes no keyboard while it is closed, from the instant it starts to close: it is inert
// then, whatever its slide-out still shows (it is hidden only once that ends, and until then Tab
// and typing would reach its fields). The page starts with every panel inert.
const panelOf = (name) => {
    const id = PANELS.find(([cls]) => cls === name)?.[1];
    return id ? document.getElementById(id) : null;
};

// Whether `node` is a panel that is closed now, so it stays inert whatever else lifts the page's
// inertness (the device picker makes the whole page inert while it is open).
export function panel_closed(node) {
    const open = PANELS.find(([, id]) => id === node?.id)?.[0];
    return open !== undefined && !body().classList.contains(open);
}

// Opens or closes a panel. However it closes (its close button, its scrim, Escape, or the page),
// the keyboard goes back to the task box: it must neither fall to the page's body nor stay on the
// button that opened the panel, where typing goes nowhere and Enter opens the panel again. Only a
// panel still open under it, or the device picker, keeps it. The keyboard leaves the panel before
// the panel turns inert, so it is never left on a control that takes no keys.
const setOpen = (name, open) => {
    const wasOpen = body().classList.contains(name);
    body().classList.toggle(name, open);
    const panel = panelOf(name);
    if (open || !wasOpen) {
        if (panel) panel.inert = !open;
        return;
    }
    const stillOpen = PANELS.some(([cls]) => body().classList.contains(cls));
    const inPanel = panel && panel.contains(document.activeElement);
    if (!document.querySelector('.picker-scrim') && (inPanel || !stillOpen)) focusPrompt();
    if (panel) panel.inert = true;
};

const FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// The controls of a panel that Tab can reach now, in document order.
function tabStops(panel) {
    return [...panel.querySelectorAll(FOCUSABLE)].filter(
        (node) => !node.disabled && !node.closest('[hidden], [inert]') && node.getClientRects().length > 0,
    );
}

// Tab goes round the controls of the open panel (the topmost one when several are open), as in a
// dialog: nothing behind its scrim takes the keyboard while it is open.
function trapTab(e) {
    if (e.key !== 'Tab' || e.defaultPrevented || document.querySelector('.modal-scrim, .picker-scrim')) return;
    const open = PANELS.find(([cls]) => body().classList.contains(cls));
    const panel = open && document.getElementById(open[1]);
    if (!panel) return;
    const stops = tabStops(panel);
    if (stops.length === 0) return;
    const [first, last] = [stops[0], stops.at(-1)];
    const active = document.activeElement;
    let next = null;
    if (!panel.contains(active)) next = e.shiftKey ? last : first;
    else if (e.shiftKey && active === first) next = last;
    else if (!e.shiftKey && active === last) next = first;
    // Inside the panel the browser's own order holds; only its two ends wrap round.
    if (!next) return;
    e.preventDefault();
    next.focus();
}

export function open_drawer() {
    setOpen('drawer-open', true);
    dispatch_page_event('pelora:drawer-opened');
}
export function close_drawer() {
    setOpen('drawer-open', false);
}
export function open_history() {
    setOpen('hist-open', true);
    dispatch_page_event('pelora:history-refresh');
}
export function open_scheduler() {
    scheduler_opened();
    setOpen('sched-open', true);
}
export function close_scheduler() {
    setOpen('sched-open', false);
}

function configure() {
    open_drawer();
    setTimeout(() => {
        const scroll = document.getElementById('panel-scroll');
        const target = document.getElementById(SECTION_IDS.provider);
        if (!scroll || !target) return;
        scroll.scrollTop += target.getBoundingClientRect().top - scroll.getBoundingClientRect().top;
        target.classList.add('flash');
        setTimeout(() => target.classList.remove('flash'), FLASH_MS);
    }, CONFIGURE_SCROLL_DELAY_MS);
}

function setBubble(on) {
    if (on) close_drawer();
    body().classList.toggle('bubble-mode', on);
    // The keyboard goes with what is shown: in bubble mode to the bubble, so that Enter or Space
    // opens the window again; out of it, to the task box (the bubble is hidden then).
    if (on) document.getElementById('bubble-logo')?.focus();
    else focusPrompt();
    invoke_backend('set_bubble_mode', { on }).catch(ignore);
}

const click = (id, handler) => document.getElementById(id)?.addEventListener('click', handler);

export function start_window_shell() {
    click('menu-btn', open_drawer);
    click('drawer-close', close_drawer);
    click('drawer-scrim', close_drawer);
    click('hist-btn', open_history);
    click('hist-close', () => setOpen('hist-open', false));
    click('hist-scrim', () => setOpen('hist-open', false));
    click('sched-btn', open_scheduler);
    click('sched-close', close_scheduler);
    click('sched-scrim', close_scheduler);
    click('bubble-btn', () => setBubble(true));
    click('bubble-logo', () => setBubble(false));
    click('close-btn', () => invoke_backend('close_window', {}).catch(ignore));
    click('maker-link', (e) => {
        e.preventDefault();
        invoke_backend('open_external', { url: MAKER_URL }).catch(ignore);
    });

    document.addEventListener('keydown', (e) => {
        if (e.key !== 'Escape') return;
        for (const name of ['drawer-open', 'sched-open', 'hist-open']) setOpen(name, false);
    });
    document.addEventListener('keydown', trapTab);
    document.addEventListener('pelora:configure', configure);
    document.addEventListener('pelora:open-scheduler', open_scheduler);
    document.addEventListener('pelora:close-scheduler', close_scheduler);

    bindGlass();
}

// A good toast for every file a phone sent.
export function show_received_files() {
    return listen_backend_event('file://received', (e) => {
        const name = typeof e.payload?.name === 'string' && e.payload.name !== '' ? e.payload.name : 'file';
        Toast(`Received "${name}" from your phone — saved to Downloads/YELT`, 'good');
    });
}
