// The two widgets shared by every part of the page: `ModalDialog`, a question that blocks the page
// until answered, and `Toast`, a short message at the bottom right that goes away by itself.

import { el } from './dom.js';

const DIALOG_REMOVE_MS = 180;
const TOAST_SHOW_MS = 5000;
const TOAST_REMOVE_MS = 450;

// Opens a dialog; resolves with false when cancelled, true when confirmed, or the entered text when
// the dialog asks for a password. Options: title, body, password {label, placeholder},
// confirmLabel, cancelLabel, danger.
export function ModalDialog(options = {}) {
    const { title = '', body = '', password = null, danger = false } = options;
    const confirmLabel = options.confirmLabel ?? 'Confirm';
    const cancelLabel = options.cancelLabel ?? 'Cancel';

    return new Promise((resolve) => {
        let field = null;
        let errorLine = null;
        let fieldBlock = null;
        if (password) {
            field = el('input', {
                className: 'field',
                attrs: { type: 'password', autocomplete: 'current-password', placeholder: password.placeholder ?? '' },
            });
            errorLine = el('p', { className: 'modal-error', attrs: { hidden: '' } });
            fieldBlock = el('label', { className: 'modal-field' }, el('span', { className: 'field-label', text: password.label ?? '' }), field, errorLine);
        }
        const cancelButton = el('button', { className: 'btn btn-ghost', text: cancelLabel, attrs: { type: 'button' } });
        const confirmButton = el('button', {
            className: `btn ${danger ? 'btn-danger' : 'btn-primary'}`,
            text: confirmLabel,
            attrs: { type: 'button' },
        });
        const dialog = el(
            'div',
            { className: 'modal', attrs: { role: 'dialog', 'aria-modal': 'true' } },
            el('h2', { className: 'modal-title', text: title }),
            el('p', { className: 'modal-body', text: body }),
            fieldBlock,
            el('div', { className: 'modal-actions' }, cancelButton, confirmButton),
        );
        const scrim = el('div', { className: 'modal-scrim' }, dialog);

        let closed = false;
        const close = (result) => {
            if (closed) return;
            closed = true;
            document.removeEventListener('keydown', onKey, true);
            scrim.classList.remove('open');
            setTimeout(() => {
                scrim.remove();
                resolve(result);
            }, DIALOG_REMOVE_MS);
        };
        const confirm = () => {
            if (!field) return close(true);
            if (field.value === '') {
                errorLine.textContent = 'Enter the password to continue.';
                errorLine.hidden = false;
                field.focus();
                return;
            }
            close(field.value);
        };
        // Keys anywhere on the page answer the dialog; Escape still reaches the shell, which closes
        // the panels behind it.
        function onKey(e) {
            if (e.key === 'Escape') {
                close(false);
            } else if (e.key === 'Enter') {
                e.preventDefault();
                confirm();
            }
        }
        document.addEventListener('keydown', onKey, true);
        cancelButton.addEventListener('click', () => close(false));
        confirmButton.addEventListener('click', confirm);
        scrim.addEventListener('click', (e) => {
            if (e.target === scrim) close(false);
        });

        document.body.append(scrim);
        requestAnimationFrame(() => {
            scrim.classList.add('open');
            (field ?? confirmButton).focus();
        });
    });
}

// Shows a message at the bottom right for five seconds. Kind: "info" (plain), "good" or "bad".
export function Toast(text, kind = 'info') {
    const root = document.getElementById('toast-root');
    if (!root) return;
    const toast = el('div', { className: `toast toast-${kind}`, text: String(text), attrs: { role: 'status' } });
    root.append(toast);
    setTimeout(() => {
        toast.classList.add('leaving');
        setTimeout(() => toast.remove(), TOAST_REMOVE_MS);
    }, TOAST_SHOW_MS);
}
