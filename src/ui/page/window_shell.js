// WindowShell: the frame of the page that stands in for the native title bar of the frameless
// window. It opens and closes the drawer and the two side panels, turns the window into a bubble
// and back, closes it, drives the glass transparency and shows received files.

import { invoke_backend, listen_backend_event } from './bridge.js';
import { dispatch_page_event, storage_get, storage_set } from './dom.js';
import { ICONS, PRODUCT_MARK_SVG } from './icons.js';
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

// Puts the product mark into every element that carries the product-mark class, and each named
// icon into the buttons that ask for one.
export function fill_product_marks(root = document) {
    for (const node of root.querySelectorAll('.product-mark')) node.innerHTML = PRODUCT_MARK_SVG;
    for (const node of root.querySelectorAll('[data-icon]')) {
        const icon = ICONS[node.getAttribute('data-icon')];
        if (icon) node.innerHTML = icon;
    }
}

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

function applyGlass(percent) {
    const { alpha, tint } = glass_values(percent);
    document.documentElement.style.setProperty('--glass-alpha', String(alpha));
    const label = document.getElementById('glass-value');
    if (label) label.textContent = `${percent}%`;
    invoke_backend('set_window_tint', { alpha: tint }).catch(ignore);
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

const setOpen = (name, open) => body().classList.toggle(name, open);

export function open_drawer() {
    setOpen('drawer-open', true);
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
    setOpen('bubble-mode', on);
    // The bubble's button had the focus and is hidden now: typing goes to the task box again.
    if (!on) document.getElementById('prompt')?.focus();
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
