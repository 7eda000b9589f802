// The settings drawer's content. The drawer is built once at start-up, before the shell binds the
// glass control, and never rebuilt. Each section is a host with a small upper-case heading; the
// modules of the devices, provider, automation, updates and privacy sections fill their own host.

import { MAKER_URL } from './build_settings.js';
import { el } from './dom.js';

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
        ),
    );
}

export function start_sidebar() {
    const scroll = document.getElementById('panel-scroll');
    if (!scroll) return;
    const makerHost = new URL(MAKER_URL).host;
    scroll.replaceChildren(
        section(SECTION_IDS.updates, 'Updates'),
        section(SECTION_IDS.devices, 'Devices'),
        section(SECTION_IDS.provider, 'Model provider'),
        section(SECTION_IDS.automation, 'Automation'),
        appearanceSection(),
        section(SECTION_IDS.privacy, 'Privacy'),
        el(
            'footer',
            { className: 'drawer-footer' },
            el('a', { id: 'maker-link', className: 'maker-link', text: makerHost, attrs: { href: MAKER_URL } }),
        ),
    );
}
