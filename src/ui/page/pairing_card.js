// The devices section's pairing card and paired-device list. The pairing QR code shows only while
// the native side's pairing lock is open, which setting or entering the pairing password does; the
// device list follows the native roster and lets the user rename, retype and remove devices.

import { DOWNLOAD_PAGE_URL } from './build_settings.js';
import { error_text, invoke_backend, listen_backend_event } from './bridge.js';
import { el, storage_get, storage_set } from './dom.js';
import { ICONS, device_icon } from './icons.js';
import { ModalDialog } from './widgets.js';

// The page that offers the phone app, opened from the download dialog.

const STATE_REFRESH_MS = 30 * 1000;
const DEVICES_REFRESH_MS = 4 * 1000;
const GATE_FOCUS_MS = 50;
const MIN_PASSWORD_CHARS = 4;
const COLLAPSED_KEY = 'pelora.devices.collapsed';
const DEVICE_TYPES = [
    ['phone', 'Phone'],
    ['tablet', 'Tablet'],
    ['other', 'Other'],
];

const ui = {};
// Gate mode while locked ("set" or "unlock"), or null while the code is shown; `changing` keeps
// the set-mode gate of "Change" until a new password is set.
// `qrRequest` counts the code requests and gate showings, so that an answer that comes back after
// a newer request or after the gate returned is dropped; `devicesShown` is the device list that
// the rows show, as JSON text.
const state = { mode: null, changing: false, qrRequest: 0, devicesShown: null };
const ignore = () => {};

// ---- the ghost code drawn while locked ----

// A 21 x 21 grid that only looks like a QR code, the same every time (decoration only).
function ghost_code_modules() {
    const modules = [];
    let seed = 23063;
    for (let i = 0; i < 21 * 21; i++) {
        seed = (Math.imul(seed, 1103515245) + 12345) & 2147483647;
        modules.push(seed / 2147483647 > 0.5);
    }
    return modules;
}

function ghostCodeSvg() {
    let rects = '';
    ghost_code_modules().forEach((dark, i) => {
        if (dark) rects += `<rect x="${i % 21}" y="${Math.floor(i / 21)}" width="1" height="1"/>`;
    });
    return (
        '<svg class="ghost-code" viewBox="0 0 21 21" shape-rendering="crispEdges" aria-hidden="true">' +
        `<rect width="21" height="21" fill="#f6ead4"/><g fill="#1d1108">${rects}</g></svg>`
    );
}

// ---- the pairing state ----

const drawerOpen = () => document.body.classList.contains('drawer-open');
const isTextField = (node) =>
    (node instanceof HTMLTextAreaElement || (node instanceof HTMLInputElement && node.type !== 'button')) && !node.disabled;

// The gate's first field takes the focus when the user's own action brought the gate, or when the
// drawer is open and no other field is being typed in; a refresh behind a closed drawer must never
// pull the keyboard away from the composer.
function focusGate(byUser) {
    setTimeout(() => {
        if (ui.gate.hidden || !drawerOpen()) return;
        const active = document.activeElement;
        if (!byUser && isTextField(active) && !ui.gate.contains(active)) return;
        ui.first.focus();
    }, GATE_FOCUS_MS);
}

function showGate(mode, { byUser = false } = {}) {
    state.mode = mode;
    state.qrRequest++;
    ui.gate.hidden = false;
    ui.frame.classList.add('locked');
    ui.slot.innerHTML = ghostCodeSvg();
    ui.actions.hidden = true;
    ui.lockNote.textContent = '';
    ui.gateMessage.textContent = '';
    ui.first.value = '';
    ui.confirm.value = '';
    const set = mode === 'set';
    ui.caption.textContent = set
        ? 'Set a password to reveal your pairing code — devices enter it to pair.'
        : 'Enter your pairing password to reveal the code.';
    ui.first.placeholder = set ? 'New password' : 'Pairing password';
    ui.confirm.hidden = !set;
    ui.gateButton.textContent = set ? 'Set password' : 'Unlock';
    focusGate(byUser);
}

// A refresh that finds the gate already in its mode leaves it alone, so that a password being
// typed survives the periodic check.
function ensureGate(mode, options) {
    if (state.mode !== mode || ui.gate.hidden) showGate(mode, options);
}

function showUnlocked(seconds) {
    state.mode = null;
    ui.gate.hidden = true;
    ui.frame.classList.remove('locked');
    ui.caption.textContent = 'Scan with the Pelora phone app · same Wi-Fi / LAN';
    ui.actions.hidden = false;
    ui.passwordBar.hidden = false;
    ui.lockNote.textContent = `Unlocked · re-locks in ~${Math.max(1, Math.round(seconds / 60))} min`;
    loadQr().catch(ignore);
}

async function loadQr() {
    const request = ++state.qrRequest;
    const current = () => request === state.qrRequest && state.mode === null;
    ui.slot.replaceChildren(el('span', { className: 'qr-text', text: 'Generating…' }));
    try {
        const reply = await invoke_backend('get_pairing_qr', {});
        if (!current()) return;
        const addrs = Array.isArray(reply?.addrs) ? reply.addrs : [];
        ui.slot.replaceChildren(el('img', { className: 'qr-image', attrs: { src: String(reply?.data_url ?? ''), alt: 'Pairing QR code' } }));
        ui.addrs.replaceChildren(...addrs.map((a) => el('span', { className: 'chip-mono', text: String(a) })), el('span', { text: 'expires in 5 min' }));
    } catch (e) {
        if (current()) ui.slot.replaceChildren(el('span', { className: 'qr-text qr-error', text: error_text(e) }));
    }
}

function retryFailedQr() {
    if (state.mode === null && ui.slot.querySelector('.qr-error')) loadQr().catch(ignore);
}

// `byUser`: the refresh follows the user's own action (a password set, unlocked or revoked).
async function refreshPairing(byUser = false) {
    const options = { byUser };
    const has = await invoke_backend('has_pairing_password', {}).catch(() => false);
    if (has !== true) {
        state.changing = false;
        ui.passwordBar.hidden = true;
        ensureGate('set', options);
        return;
    }
    ui.passwordBar.hidden = false;
    if (state.changing) {
        ensureGate('set', options);
        return;
    }
    const seconds = await invoke_backend('pairing_unlock_status', {}).catch(() => 0);
    if (typeof seconds === 'number' && seconds > 0) showUnlocked(seconds);
    else ensureGate('unlock', options);
}

// A password that did its job is not left in the fields.
function emptyGateFields() {
    ui.first.value = '';
    ui.confirm.value = '';
}

async function submitGate() {
    const password = ui.first.value;
    const say = (text) => {
        ui.gateMessage.textContent = text;
    };
    say('');
    if (state.mode === 'set') {
        if ([...password].length < MIN_PASSWORD_CHARS) return say('Use at least 4 characters.');
        if (ui.confirm.value !== password) return say("Passwords don't match.");
        try {
            await invoke_backend('set_pairing_password', { password });
        } catch (e) {
            return say(error_text(e));
        }
        state.changing = false;
        emptyGateFields();
        return refreshPairing(true);
    }
    if (state.mode !== 'unlock') return undefined;
    try {
        if ((await invoke_backend('unlock_pairing', { password })) === true) {
            emptyGateFields();
            return refreshPairing(true);
        }
        return say('Wrong password.');
    } catch (e) {
        return say(error_text(e));
    }
}

function changePassword() {
    state.changing = true;
    showGate('set', { byUser: true });
}

async function revoke() {
    const confirmed = await ModalDialog({
        title: 'Revoke the pairing password?',
        body: 'Every paired device is disconnected immediately. Each one must pair again using a new password.',
        confirmLabel: 'Revoke and disconnect',
        danger: true,
    });
    if (!confirmed) return;
    await invoke_backend('revoke_pairing_password', {}).catch(ignore);
    state.changing = false;
    await Promise.all([refreshPairing(true), refreshDevices()]);
}

async function showDownload() {
    let dataUrl;
    try {
        dataUrl = await invoke_backend('get_download_qr', {});
    } catch {
        return;
    }
    const close = () => scrim.remove();
    const link = el('a', {
        className: 'download-link',
        text: DOWNLOAD_PAGE_URL,
        attrs: { href: DOWNLOAD_PAGE_URL },
        on: {
            click: (e) => {
                e.preventDefault();
                invoke_backend('open_external', { url: DOWNLOAD_PAGE_URL }).catch(ignore);
            },
        },
    });
    const scrim = el(
        'div',
        { className: 'picker-scrim download-scrim' },
        el(
            'div',
            { className: 'picker download-dialog', attrs: { role: 'dialog', 'aria-modal': 'true' } },
            el('h2', { className: 'picker-title', text: 'Get the Pelora app' }),
            el('p', { className: 'download-line', text: 'Scan on the new phone or tablet to download.' }),
            el('img', { className: 'download-qr', attrs: { src: String(dataUrl ?? ''), alt: 'Download QR code' } }),
            link,
            el('button', { className: 'btn btn-ghost picker-cancel', text: 'Close', attrs: { type: 'button' }, on: { click: close } }),
        ),
    );
    scrim.addEventListener('click', (e) => {
        if (e.target === scrim) close();
    });
    document.body.append(scrim);
}

// ---- the device list ----

function device_count_text(devices) {
    const online = devices.filter((d) => d.connected === true).length;
    if (devices.length === 1) return online === 1 ? 'online' : 'offline';
    return `${devices.length} · ${online} online`;
}

function deviceRow(d) {
    const key = String(d.pubkey_b64 ?? '');
    const connected = d.connected === true;
    const type = d.device_type === '' || d.device_type == null ? 'phone' : String(d.device_type);
    const row = el('div', { className: `device-row${connected ? ' connected' : ''}`, attrs: { 'data-pubkey': key } });
    const name = el('input', {
        className: 'device-name-field',
        attrs: { type: 'text', value: String(d.name ?? ''), 'aria-label': 'Device name', spellcheck: 'false' },
    });
    name.value = String(d.name ?? '');
    name.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
            e.preventDefault();
            name.blur();
        }
    });
    name.addEventListener('blur', () => {
        if (row.dataset.stale === '1') return;
        const text = name.value.trim();
        if (text !== '') invoke_backend('rename_device', { pubkeyB64: key, name: text }).catch(ignore);
    });
    const select = el(
        'select',
        { className: 'device-type-select', attrs: { 'aria-label': 'Device type' } },
        ...DEVICE_TYPES.map(([value, label]) => el('option', { text: label, attrs: { value } })),
    );
    select.value = DEVICE_TYPES.some(([value]) => value === type) ? type : 'phone';
    select.addEventListener('change', () => {
        invoke_backend('set_device_type', { pubkeyB64: key, deviceType: select.value }).catch(ignore);
    });
    const remove = el('button', {
        className: 'device-remove',
        title: 'Remove device',
        html: ICONS.remove,
        attrs: { type: 'button' },
        on: {
            click: async () => {
                try {
                    await invoke_backend('unpair_device', { pubkeyB64: key });
                } catch {
                    return;
                }
                await refreshDevices();
            },
        },
    });
    row.append(
        el('span', { className: 'device-avatar', html: device_icon(type) }),
        el(
            'div',
            { className: 'device-main' },
            name,
            el(
                'div',
                { className: 'device-status' },
                el('span', { className: 'status-dot' }),
                el('span', { text: connected ? 'Connected' : 'Offline' }),
                el('span', { className: 'sep', text: '·' }),
                select,
            ),
        ),
        remove,
    );
    return row;
}

// The controls of a row that can hold the keyboard focus, by the class that finds them again.
const ROW_CONTROLS = ['device-name-field', 'device-type-select', 'device-remove'];

// What has the focus inside the list, to be found again in the rebuilt rows.
function focusInList() {
    const active = document.activeElement;
    if (!active || !ui.list.contains(active)) return null;
    const control = ROW_CONTROLS.find((name) => active.classList.contains(name));
    const row = active.closest('.device-row');
    if (!control || !row) return null;
    const focus = { key: row.dataset.pubkey, control };
    if (control === 'device-name-field') Object.assign(focus, { value: active.value, start: active.selectionStart, end: active.selectionEnd });
    return focus;
}

function restoreFocus(focus) {
    const row = [...ui.list.children].find((r) => r.dataset.pubkey === focus.key);
    const node = row?.querySelector(`.${focus.control}`);
    if (!node) return;
    if (focus.control === 'device-name-field') node.value = focus.value;
    node.focus({ preventScroll: true });
    if (focus.control === 'device-name-field') node.setSelectionRange(focus.start, focus.end);
}

// Rebuilds the rows when the list differs from the one shown (an unchanged list, the usual answer
// of the periodic check, leaves the rows, an open type menu and the focus alone); a rebuild keeps
// the keyboard focus on the same control of the same device, and a name being edited keeps its
// text and caret.
function showDevices(devices) {
    if (!Array.isArray(devices)) return;
    const shown = JSON.stringify(devices);
    if (shown === state.devicesShown) return;
    state.devicesShown = shown;
    const focus = focusInList();
    for (const row of ui.list.children) row.dataset.stale = '1';
    if (devices.length === 0) {
        ui.block.hidden = true;
        ui.list.replaceChildren();
        return;
    }
    ui.block.hidden = false;
    ui.count.textContent = device_count_text(devices);
    ui.list.replaceChildren(...devices.map(deviceRow));
    if (focus) restoreFocus(focus);
}

async function refreshDevices() {
    let devices;
    try {
        devices = await invoke_backend('list_devices', {});
    } catch {
        return;
    }
    showDevices(devices);
}

function setCollapsed(collapsed) {
    ui.block.classList.toggle('collapsed', collapsed);
    ui.header.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
}

// ---- building ----

export function start_pairing_card(host) {
    ui.slot = el('div', { className: 'qr-slot' });
    ui.frame = el('div', { className: 'qr-frame' }, ui.slot);
    ui.first = el('input', { className: 'field', attrs: { type: 'password', autocomplete: 'off', 'aria-label': 'Pairing password' } });
    ui.confirm = el('input', { className: 'field', attrs: { type: 'password', autocomplete: 'off', placeholder: 'Confirm password', 'aria-label': 'Confirm password' } });
    ui.gateButton = el('button', { className: 'btn btn-primary', attrs: { type: 'submit' } });
    ui.gateMessage = el('p', { className: 'gate-message' });
    ui.gate = el('form', { className: 'pair-gate', attrs: { hidden: '' } }, ui.first, ui.confirm, ui.gateButton, ui.gateMessage);
    ui.gate.addEventListener('submit', (e) => {
        e.preventDefault();
        submitGate().catch(ignore);
    });
    ui.caption = el('p', { className: 'pair-caption' });
    ui.addrs = el('div', { className: 'pair-addrs' });
    ui.actions = el(
        'div',
        { className: 'pair-actions', attrs: { hidden: '' } },
        el('button', { className: 'btn btn-ghost', attrs: { type: 'button' }, on: { click: () => loadQr().catch(ignore) } }, el('span', { className: 'btn-icon', html: ICONS.refresh }), 'Regenerate'),
        el('button', { className: 'btn btn-ghost', attrs: { type: 'button' }, on: { click: () => showDownload().catch(ignore) } }, el('span', { className: 'btn-icon', html: ICONS.download }), 'Get the app'),
    );
    ui.lockNote = el('p', { className: 'pair-lock-note' });
    const card = el('div', { id: 'pairing-card', className: 'card pair-card' }, el('div', { className: 'qr-stage' }, ui.frame, ui.gate), ui.caption, ui.addrs, ui.actions, ui.lockNote);

    ui.count = el('span', { className: 'devices-count' });
    ui.header = el(
        'button',
        { className: 'devices-header', attrs: { type: 'button' } },
        el('span', { className: 'devices-chevron', html: ICONS.chevron }),
        el('span', { className: 'devices-title', text: 'Paired devices' }),
        ui.count,
    );
    ui.list = el('div', { className: 'device-list' });
    ui.block = el('div', { id: 'paired-devices', className: 'devices-block', attrs: { hidden: '' } }, ui.header, ui.list);
    setCollapsed(storage_get(COLLAPSED_KEY) === '1');
    ui.header.addEventListener('click', () => {
        const collapsed = !ui.block.classList.contains('collapsed');
        setCollapsed(collapsed);
        storage_set(COLLAPSED_KEY, collapsed ? '1' : '0');
    });

    ui.passwordBar = el(
        'div',
        { id: 'password-bar', className: 'password-bar', attrs: { hidden: '' } },
        el('span', { className: 'password-icon', html: ICONS.lock }),
        el('span', { className: 'password-title', text: 'Pairing password' }),
        el('button', { className: 'link-btn', text: 'Change', attrs: { type: 'button' }, on: { click: changePassword } }),
        el('button', { className: 'link-btn bad', text: 'Revoke', attrs: { type: 'button' }, on: { click: () => revoke().catch(ignore) } }),
    );

    host.append(card, ui.block, ui.passwordBar);

    refreshPairing().catch(ignore);
    setInterval(() => refreshPairing().catch(ignore), STATE_REFRESH_MS);
    refreshDevices().catch(ignore);
    setInterval(() => refreshDevices().catch(ignore), DEVICES_REFRESH_MS);
    listen_backend_event('devices://changed', (e) => {
        showDevices(e.payload);
        // The change may be what kept the code away (a device key made or read once the keyring
        // was unlocked): a code that failed is asked for again.
        retryFailedQr();
    });
    // Opening the card is asking for the code: one that failed is asked for again (the keyring
    // may have been unlocked without the program hearing of it).
    document.addEventListener('pelora:drawer-opened', retryFailedQr);
}
