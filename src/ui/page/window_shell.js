// WindowShell: the frame of the page that stands in for the native title bar of the frameless
// window.

import { invoke_backend } from './bridge.js';
import { PRODUCT_MARK_SVG } from './icons.js';

// Puts the product mark into every element that carries the product-mark class.
export function fill_product_marks(root = document) {
    for (const el of root.querySelectorAll('.product-mark')) el.innerHTML = PRODUCT_MARK_SVG;
}

export function start_window_shell() {
    document.getElementById('close-btn')?.addEventListener('click', () => {
        invoke_backend('close_window', {}).catch(() => {});
    });
}
