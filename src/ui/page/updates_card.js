// The updates section of the settings drawer: asks the native side for news at start, every six
// hours and on "Check now", and shows a newer release and the maker's announcements.

import { invoke_backend } from './bridge.js';
import { el } from './dom.js';

const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

const ui = {};

// Only web addresses become a link; anything else leaves the button without a target.
function safeHref(url) {
    try {
        const parsed = new URL(String(url));
        return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? parsed.href : null;
    } catch {
        return null;
    }
}

function showUpdate(info) {
    const available = info.update_available === true;
    ui.card.hidden = !available;
    document.getElementById('menu-btn')?.classList.toggle('has-update', available);
    if (available) {
        ui.version.textContent = `Version ${info.version ?? ''}`;
        ui.notes.textContent = info.notes ?? '';
        const href = safeHref(info.url);
        if (href) ui.get.href = href;
        else ui.get.removeAttribute('href');
    }
    ui.state.textContent = available ? 'An update is available' : 'Up to date';
    const list = Array.isArray(info.announcements) ? info.announcements : [];
    ui.announcements.replaceChildren(
        ...list.map((a) =>
            el(
                'div',
                { className: 'announcement' },
                el('div', { className: 'announcement-title', text: String(a?.title ?? '') }),
                el('div', { className: 'announcement-body', text: String(a?.body ?? '') }),
            ),
        ),
    );
}

async function check(force) {
    ui.state.textContent = 'Checking…';
    ui.check.disabled = true;
    try {
        const info = await invoke_backend('check_for_update', { force });
        showUpdate(info !== null && typeof info === 'object' ? info : {});
    } catch {
        ui.state.textContent = "Couldn't check right now";
    }
    ui.check.disabled = false;
}

export function start_updates_card(host) {
    ui.state = el('span', { id: 'update-state', className: 'update-state' });
    ui.check = el('button', {
        id: 'update-check',
        className: 'link-btn',
        text: 'Check now',
        attrs: { type: 'button' },
        on: { click: () => check(true) },
    });
    ui.version = el('div', { className: 'update-version' });
    ui.notes = el('div', { className: 'update-notes' });
    ui.get = el('a', { className: 'btn btn-primary update-get', text: 'Get the update', attrs: { target: '_blank', rel: 'noopener noreferrer' } });
    ui.card = el(
        'div',
        { id: 'update-card', className: 'card update-card', attrs: { hidden: '' } },
        ui.version,
        ui.notes,
        ui.get,
        el('p', { className: 'update-note', text: 'Downloading is your choice. This copy keeps running as it is until you install the new one.' }),
    );
    ui.announcements = el('div', { id: 'announcements', className: 'announcements' });
    host.append(el('div', { className: 'update-line' }, ui.state, ui.check), ui.card, ui.announcements);
    check(false);
    setInterval(() => check(false), CHECK_EVERY_MS);
}
