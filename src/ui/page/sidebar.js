// The settings drawer's content. The drawer is built once at start-up, before the shell binds the
// glass control, and never rebuilt. Each section is a host with a small upper-case heading; the
// modules of the devices, provider, automation and updates sections fill their own host, and the
// history panel, which lives in a panel of its own, is started from here too.

import { MAKER_URL } from './build_settings.js';
import { el } from './dom.js';
import { start_history_panel } from './history_panel.js';
import { start_pairing_card } from './pairing_card.js';
import { start_provider_section } from './provider_section.js';
import { start_updates_card } from './updates_card.js';

// Ids of the section hosts, top to bottom.
export const SECTION_IDS = Object.freeze({
    updates: 'updates-section',
    devices: 'devices-section',
    provider: 'provider-section',
    automation: 'automation-section',
    appearance: 'appearance-section',
    privacy: 'privacy-section',
});

function section(id, label, ...content) {
    return el('section', { id, className: 'drawer-section' }, el('h3', { className: 'section-label', text: label }), ...content);
}

function appearanceSection() {
    const range = el('input', {
        id: 'glass-range',
        className: 'range',
        attrs: { type: 'range', min: '10', max: '70', step: '1', value: '30', 'aria-label': 'Glass transparency' },
    });
    return section(
        SECTION_IDS.appearance,
        'Appearance',
        el(
            'div',
            { className: 'card setting-card' },
            el(
                'div',
                { className: 'setting-row' },
                el('span', { className: 'setting-title', text: 'Glass transparency' }),
                el('span', { id: 'glass-value', className: 'setting-value', text: '30%' }),
            ),
            range,
            el('p', { id: 'glass-note', className: 'setting-note', attrs: { hidden: '' } }),
        ),
    );
}

function privacySection() {
    return section(
        SECTION_IDS.privacy,
        'Privacy',
        el(
            'div',
            { className: 'card privacy-card' },
            el(
                'div',
                { className: 'privacy-chip' },
                el('span', { className: 'privacy-chip-title', text: 'Private by design' }),
                el('span', { className: 'privacy-chip-line', text: 'No account · no telemetry · you choose the model' }),
            ),
            el('p', {
                className: 'privacy-note',
                text: 'The agent brain runs on this PC and Pelora has no servers of its own that see your data. Where your screen goes is your choice: a local model never leaves this machine, while a cloud provider used with your own API key receives the screenshots and text each step needs. Phone↔PC traffic is end-to-end encrypted.',
            }),
        ),
    );
}

export function start_sidebar() {
    const scroll = document.getElementById('panel-scroll');
    if (!scroll) return;
    const makerHost = new URL(MAKER_URL).host;
    const hosts = {
        updates: el('div', { className: 'section-body' }),
        multiDevice: el('div', { className: 'section-body' }),
        pairing: el('div', { className: 'section-body' }),
        relay: el('div', { className: 'section-body' }),
        provider: el('div', { className: 'section-body' }),
        automation: el('div', { className: 'section-body' }),
    };
    scroll.replaceChildren(
        section(SECTION_IDS.updates, 'Updates', hosts.updates),
        section(SECTION_IDS.devices, 'Devices', hosts.multiDevice, hosts.pairing, hosts.relay),
        section(SECTION_IDS.provider, 'Model provider', hosts.provider),
        section(SECTION_IDS.automation, 'Automation', hosts.automation),
        appearanceSection(),
        privacySection(),
        el(
            'footer',
            { className: 'drawer-footer' },
            el('a', { id: 'maker-link', className: 'maker-link', text: makerHost, attrs: { href: MAKER_URL } }),
        ),
    );

    start_pairing_card(hosts.pairing);
    start_provider_section(hosts);
    start_updates_card(hosts.updates);
    const history = document.getElementById('hist-body');
    if (history) start_history_panel(history);
}
