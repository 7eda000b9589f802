// Small controls shared by the drawer and the side panels: the on/off switch, a labelled field
// with its hint, and the result lines that show a message in the good or bad colour.

import { el } from './dom.js';

// A 42 x 24 switch. `onChange(on)` runs after each click has moved it.
export function switch_control(id, label, on, onChange) {
    const button = el('button', {
        id,
        className: 'switch',
        attrs: { type: 'button', role: 'switch', 'aria-label': label },
    });
    set_switch(button, on);
    button.addEventListener('click', () => {
        set_switch(button, !is_switch_on(button));
        onChange?.(is_switch_on(button));
    });
    return button;
}

export function set_switch(button, on) {
    button.classList.toggle('on', on === true);
    button.setAttribute('aria-checked', on === true ? 'true' : 'false');
}

export const is_switch_on = (button) => button.classList.contains('on');

// A row with a title, a tag or description under it, and a switch at the end.
export function switch_row(title, tag, description, control) {
    return el(
        'div',
        { className: 'switch-row' },
        el(
            'div',
            { className: 'switch-text' },
            el('div', { className: 'switch-title' }, title, tag ? el('span', { className: 'tag', text: tag }) : null),
            description ? el('p', { className: 'switch-desc', text: description }) : null,
        ),
        control,
    );
}

// A label over a field, with an optional hint under it (a node or a text).
export function field_block(label, field, hint = null) {
    return el(
        'label',
        { className: 'field-block' },
        typeof label === 'string' ? el('span', { className: 'field-label', text: label }) : label,
        field,
        hint === null ? null : el('span', { className: 'field-hint' }, hint),
    );
}

// Shows a text in a result line: kind "good", "bad" or "" (plain); an empty text clears it.
export function set_line(line, text, kind = '') {
    line.textContent = text;
    line.classList.toggle('good', kind === 'good');
    line.classList.toggle('bad', kind === 'bad');
}
