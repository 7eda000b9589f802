// Small helpers for building the page out of DOM nodes. Texts are always set as text nodes, never
// parsed as markup, so whatever the native side or the user sends shows as it is and runs nothing.

// Makes an element: `options` may hold `className`, `text`, `title`, `attrs` (attribute name ->
// value), `html` (markup the page itself wrote, such as icons; never outside text) and
// `on` (event name -> handler). Children are nodes or texts; null and false are skipped.
export function el(tag, options = {}, ...children) {
    const node = document.createElement(tag);
    if (options.className) node.className = options.className;
    if (options.id) node.id = options.id;
    if (options.title !== undefined) node.title = options.title;
    if (options.text !== undefined) node.textContent = options.text;
    if (options.html !== undefined) node.innerHTML = options.html;
    for (const [name, value] of Object.entries(options.attrs ?? {})) node.setAttribute(name, value);
    for (const [name, handler] of Object.entries(options.on ?? {})) node.addEventListener(name, handler);
    for (const child of children) {
        if (child === null || child === undefined || child === false) continue;
        node.append(child);
    }
    return node;
}

// Dispatches one of the page's own "pelora:" events on the document.
export function dispatch_page_event(name, detail) {
    document.dispatchEvent(new CustomEvent(name, detail === undefined ? {} : { detail }));
}

// Local storage that never throws: a read that fails gives null, a write that fails is dropped.
export function storage_get(key) {
    try {
        return globalThis.localStorage?.getItem(key) ?? null;
    } catch {
        return null;
    }
}

export function storage_set(key, value) {
    try {
        globalThis.localStorage?.setItem(key, value);
    } catch {
        // private mode or a full store: the page goes on without remembering
    }
}
