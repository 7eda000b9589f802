// Inline line drawings that take the current text colour.

// The product mark: two small circles joined by a short diagonal stroke, the upper-left one filled.
export const PRODUCT_MARK_SVG =
    '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">' +
    '<circle cx="8" cy="8" r="3.4" fill="currentColor"/>' +
    '<circle cx="16" cy="16" r="3.4" fill="none" stroke="currentColor" stroke-width="1.8"/>' +
    '<path d="M10.6 10.6l2.9 2.9" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>' +
    '</svg>';
