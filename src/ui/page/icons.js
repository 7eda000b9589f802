// Inline line drawings that take the current text colour.

const svg = (body, { size = 18, fill = false } = {}) =>
    `<svg viewBox="0 0 24 24" width="${size}" height="${size}" aria-hidden="true" focusable="false" ` +
    `fill="${fill ? 'currentColor' : 'none'}" stroke="currentColor" stroke-width="1.8" ` +
    `stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

// The product mark: two small circles joined by a short diagonal stroke, the upper-left one filled.
export const PRODUCT_MARK_SVG =
    '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">' +
    '<circle cx="8" cy="8" r="3.4" fill="currentColor"/>' +
    '<circle cx="16" cy="16" r="3.4" fill="none" stroke="currentColor" stroke-width="1.8"/>' +
    '<path d="M10.6 10.6l2.9 2.9" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>' +
    '</svg>';

export const ICONS = Object.freeze({
    menu: svg('<path d="M4 7h16M4 12h16M4 17h10"/>'),
    history: svg('<path d="M3.5 12a8.5 8.5 0 1 0 2.6-6.1"/><path d="M3.5 4.5v4h4"/><path d="M12 8v4.5l3 2"/>', { size: 16 }),
    bubble: svg('<path d="M5 12h14"/>', { size: 16 }),
    close: svg('<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>', { size: 16 }),
    send: svg('<path d="M12 19V5"/><path d="M6 11l6-6 6 6"/>', { size: 20 }),
    stop: svg('<rect x="7" y="7" width="10" height="10" rx="2" fill="currentColor"/>', { size: 20 }),
    mic: svg('<rect x="9" y="3.5" width="6" height="11" rx="3"/><path d="M5.5 11.5a6.5 6.5 0 0 0 13 0"/><path d="M12 18v2.5"/>', { size: 19 }),
    schedule: svg('<rect x="4" y="5" width="16" height="15" rx="3"/><path d="M4 10h16M9 3v4M15 3v4"/><path d="M12 13v3l2 1.2"/>', { size: 19 }),
    chevron: svg('<path d="M6 9l6 6 6-6"/>', { size: 16 }),
    warning: svg('<path d="M12 4l9 16H3z"/><path d="M12 10v4.5M12 17.5v.01"/>', { size: 20 }),
    file: svg('<path d="M7 3h7l5 5v13H7z"/><path d="M14 3v5h5"/>', { size: 18 }),
    phone: svg('<rect x="7" y="3" width="10" height="18" rx="2.5"/><path d="M11 17.5h2"/>', { size: 20 }),
    tablet: svg('<rect x="4.5" y="3" width="15" height="18" rx="2.5"/><path d="M11 17.5h2"/>', { size: 20 }),
    desktop: svg('<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M9 20h6M12 16v4"/>', { size: 20 }),
    device: svg('<rect x="4" y="6" width="16" height="12" rx="3"/><path d="M9 12h6"/>', { size: 20 }),
    sparkle: svg('<path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z"/>', { size: 18 }),
    refresh: svg('<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4h-4"/>', { size: 15 }),
    download: svg('<path d="M12 4v11"/><path d="M7 10.5l5 5 5-5"/><path d="M5 20h14"/>', { size: 15 }),
    lock: svg('<rect x="5" y="11" width="14" height="9" rx="2.5"/><path d="M8.5 11V8a3.5 3.5 0 0 1 7 0v3"/>', { size: 15 }),
    search: svg('<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4 4"/>', { size: 15 }),
    arrow: svg('<path d="M5 12h14"/><path d="M14 7l5 5-5 5"/>', { size: 13 }),
    remove: svg('<path d="M7 7l10 10M17 7L7 17"/>', { size: 14 }),
});

// The icon of a device by its type; anything unknown is drawn as a phone.
export function device_icon(type) {
    if (type === 'tablet') return ICONS.tablet;
    if (type === 'desktop') return ICONS.desktop;
    if (type === 'other') return ICONS.device;
    return ICONS.phone;
}
