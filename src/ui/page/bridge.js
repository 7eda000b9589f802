// The page's one door to the native side: `invoke_backend` calls a command, `listen_backend_event`
// subscribes to a named event. Inside the program's window both go through the web view's script
// message handlers; opened from an http(s) address without them (while the page is designed in an
// ordinary browser) they go to the in-page PreviewBackend instead. This module also turns a
// primary-button press on a drag region or on the thin window border into a move or resize request,
// since the window has no native frame.

import { EventHub } from './event_hub.js';
import { PreviewBackend } from './preview_backend.js';

// The page half of the bridge protocol. The native half declares the same names and values in
// src/ui/bridge_protocol.hpp (key `fooBar` there is `kFooBar`); a test keeps the two in step.
//
// Command call: commandHandler.postMessage(JSON text {"command": name, "args": {...}}) returns a
// promise of a JSON text reply, {"ok": true, "value": result} or {"ok": false, "error": text}.
// Window request (not a command, no reply): windowHandler.postMessage(JSON text {"op": "move"} or
// {"op": "resize", "edge": one of the edge names}).
// Event: the native side evaluates window[deliverEvent](name, payload JSON text), in emission order.
export const BRIDGE_PROTOCOL = Object.freeze({
    commandHandler: 'yelt_command',
    windowHandler: 'yelt_window',
    deliverEvent: '__yeltDeliverEvent',
    keyCommand: 'command',
    keyArgs: 'args',
    keyOk: 'ok',
    keyValue: 'value',
    keyError: 'error',
    keyOp: 'op',
    keyEdge: 'edge',
    opMove: 'move',
    opResize: 'resize',
    edgeNorthWest: 'north-west',
    edgeNorth: 'north',
    edgeNorthEast: 'north-east',
    edgeWest: 'west',
    edgeEast: 'east',
    edgeSouthWest: 'south-west',
    edgeSouth: 'south',
    edgeSouthEast: 'south-east',
});

// The attribute that makes an element a handle for moving the window.
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';
// Width in CSS pixels of the invisible border that resizes the window.
export const RESIZE_BORDER = 5;

const P = BRIDGE_PROTOCOL;

// The native message handler of that name, when the shell has installed it on this page.
function nativeHandler(name) {
    const handler = globalThis.webkit?.messageHandlers?.[name];
    return handler && typeof handler.postMessage === 'function' ? handler : null;
}

// The demo backend answers only on pages served over http(s); the program's own window uses its
// own scheme and must never fall back to demo data.
function isPreviewOrigin() {
    const protocol = globalThis.location?.protocol;
    return protocol === 'http:' || protocol === 'https:';
}

let preview = null;
function previewBackend() {
    if (!isPreviewOrigin()) return null;
    preview ??= new PreviewBackend();
    return preview;
}

// The text that the page shows for a rejected call: a bridge rejection is the command's own error
// text, unchanged.
export function error_text(reason) {
    if (typeof reason === 'string') return reason;
    if (reason instanceof Error) return reason.message;
    return String(reason);
}

async function callNative(handler, command, args) {
    const message = JSON.stringify({ [P.keyCommand]: command, [P.keyArgs]: args ?? {} });
    let replyText;
    try {
        replyText = await handler.postMessage(message);
    } catch (e) {
        throw error_text(e);
    }
    let reply;
    try {
        reply = JSON.parse(replyText);
    } catch {
        throw `bridge: unreadable reply to "${command}"`;
    }
    if (reply === null || typeof reply !== 'object') throw `bridge: unreadable reply to "${command}"`;
    if (reply[P.keyOk] === true) return reply[P.keyValue] ?? null;
    throw typeof reply[P.keyError] === 'string' ? reply[P.keyError] : error_text(reply[P.keyError]);
}

// Calls one command with one argument object; resolves with its reply, rejects with its error text.
export function invoke_backend(command, args = {}) {
    const handler = nativeHandler(P.commandHandler);
    if (handler) return callNative(handler, command, args);
    const demo = previewBackend();
    if (demo) return demo.invoke(command, args);
    return Promise.reject(`bridge unavailable: cannot call "${command}"`);
}

// Events pushed by the native side.
const nativeEvents = new EventHub('bridge');

// Subscribes `handler` to the named event; resolves with a function that ends the subscription.
// The handler receives {payload}.
export function listen_backend_event(event, handler) {
    if (!nativeHandler(P.commandHandler)) {
        const demo = previewBackend();
        if (demo) return demo.listen(event, handler);
    }
    return nativeEvents.listen(event, handler);
}

// Called by the native side for every event, one call per event, in emission order.
function deliverEvent(event, payloadText) {
    let payload;
    try {
        payload = JSON.parse(payloadText);
    } catch {
        console.error(`bridge: dropped "${event}" with an unreadable payload`);
        return;
    }
    nativeEvents.emit(event, payload);
}

Object.defineProperty(globalThis, P.deliverEvent, {
    value: deliverEvent,
    writable: false,
    configurable: false,
    enumerable: false,
});

// ---- moving and resizing the frameless window ----

function windowRequest(message) {
    const handler = nativeHandler(P.windowHandler);
    if (!handler) return false;
    try {
        // Registered without a reply; a promise returned anyway is left alone.
        const pending = handler.postMessage(JSON.stringify(message));
        if (pending && typeof pending.catch === 'function') pending.catch(() => {});
    } catch {
        // The window stays where it is; nothing for the user to act on.
    }
    return true;
}

// The window edge under a point of the viewport, or null away from the border.
export function resize_edge(x, y, width, height, border = RESIZE_BORDER) {
    const north = y < border;
    const south = y >= height - border;
    const west = x < border;
    const east = x >= width - border;
    if (north && west) return P.edgeNorthWest;
    if (north && east) return P.edgeNorthEast;
    if (south && west) return P.edgeSouthWest;
    if (south && east) return P.edgeSouthEast;
    if (north) return P.edgeNorth;
    if (south) return P.edgeSouth;
    if (west) return P.edgeWest;
    if (east) return P.edgeEast;
    return null;
}

const INTERACTIVE =
    'button, a[href], input, textarea, select, label, [contenteditable=""], [contenteditable="true"]';

// The drag region a press lands in, unless the press is on a control inside it.
function dragRegionOf(target) {
    if (!(target instanceof Element)) return null;
    const region = target.closest(`[${DRAG_REGION_ATTRIBUTE}]`);
    if (!region) return null;
    const control = target.closest(INTERACTIVE);
    if (control && region.contains(control)) return null;
    return region;
}

// The bubble is one button to its very edge: its border restores the window, it never resizes it.
function edgeAt(e) {
    if (document.body && document.body.classList.contains('bubble-mode')) return null;
    return resize_edge(e.clientX, e.clientY, window.innerWidth, window.innerHeight);
}

function onPress(e) {
    if (e.button !== 0) return;
    if (!nativeHandler(P.windowHandler)) return;
    const edge = edgeAt(e);
    if (edge) {
        e.preventDefault();
        e.stopPropagation();
        windowRequest({ [P.keyOp]: P.opResize, [P.keyEdge]: edge });
        return;
    }
    if (dragRegionOf(e.target)) {
        e.preventDefault();
        windowRequest({ [P.keyOp]: P.opMove });
    }
}

// Shows the resize cursor over the border, through an attribute the style sheet reads.
function onHover(e) {
    const root = document.documentElement;
    const edge = nativeHandler(P.windowHandler) ? edgeAt(e) : null;
    if (edge) root.setAttribute('data-resize-edge', edge);
    else root.removeAttribute('data-resize-edge');
}

if (typeof document !== 'undefined') {
    document.addEventListener('mousedown', onPress, true);
    document.addEventListener('mousemove', onHover, { capture: true, passive: true });
}
