// The model provider section of the settings drawer, with the settings that are saved with it: the
// three provider cards and their fields, "Save" and "Test connection", the relay address, and the
// autopilot and multi-device switches, which save themselves at once.

import { error_text, invoke_backend, listen_backend_event } from './bridge.js';
import { field_block, is_switch_on, set_line, set_switch, switch_control, switch_row } from './controls.js';
import { dispatch_page_event, el, storage_set } from './dom.js';

const OLLAMA_DEFAULT_URL = 'http://127.0.0.1:11434';
const OPENAI_DEFAULT_URL = 'https://api.openai.com/v1';
const OLLAMA_DEFAULT_MODEL = 'qwen2.5vl';
const OPENAI_DEFAULT_MODEL = 'gpt-4o-mini';
const CONFIGURED_KEY = 'pelora.configured';
const KEY_SAVED_PLACEHOLDER = '•••••••• (saved)';
const KEY_SAMPLE_PLACEHOLDER = 'sk-…';
const KEY_SAVED_HINT = 'A key is saved. Leave blank to keep it.';
const KEY_STORED_HINT = 'Stored via the app backend — never in browser storage.';

const PROVIDERS = [
    {
        id: 'ollama',
        title: 'Ollama',
        tag: 'local',
        text: () => ['Runs a vision model on this PC. Nothing leaves this machine.'],
    },
    {
        id: 'openai_compat',
        title: 'Your API key',
        tag: 'BYO',
        text: () => [
            'Any OpenAI-compatible endpoint, called directly with your key — no Pelora server in between. ',
            el('strong', { text: 'Screenshots and on-screen text are sent to that provider' }),
            ' on every step, so their terms apply.',
        ],
    },
    {
        id: 'yelt_cloud',
        title: 'Pelora Cloud',
        tag: 'soon',
        text: () => ['Opt-in hosted open model. Stateless, no retention.'],
        disabled: true,
    },
];

const ui = {};
const state = { provider: 'ollama', keyTyped: false };
const ignore = () => {};

const input = (id, placeholder, type = 'text') =>
    el('input', { id, className: 'field', attrs: { type, placeholder, spellcheck: 'false', autocomplete: 'off' } });

function providerCard(p) {
    const card = el(
        'button',
        { className: 'provider-card', attrs: { type: 'button', 'data-provider': p.id } },
        el('span', { className: 'provider-head' }, el('span', { className: 'provider-title', text: p.title }), el('span', { className: 'tag', text: p.tag })),
        el('span', { className: 'provider-text' }, ...p.text()),
    );
    if (p.disabled) card.disabled = true;
    card.addEventListener('click', () => {
        if (!p.disabled) select(p.id);
    });
    return card;
}

// Marks the card of `id` and shows its field group; an id without a card marks nothing.
function select(id) {
    state.provider = id;
    for (const card of ui.cards) card.classList.toggle('selected', card.dataset.provider === id);
    ui.ollamaGroup.hidden = id !== 'ollama';
    ui.openaiGroup.hidden = id !== 'openai_compat';
}

function showKeyState(saved) {
    ui.apiKey.placeholder = saved ? KEY_SAVED_PLACEHOLDER : KEY_SAMPLE_PLACEHOLDER;
    ui.keyHint.textContent = saved ? KEY_SAVED_HINT : KEY_STORED_HINT;
}

async function load() {
    let s;
    try {
        s = await invoke_backend('get_settings', {});
    } catch {
        return;
    }
    if (s === null || typeof s !== 'object') return;
    select(s.provider);
    ui.ollamaUrl.value = s.ollama_base_url ?? '';
    ui.ollamaModel.value = s.ollama_model ?? '';
    ui.openaiUrl.value = s.openai_base_url ?? '';
    ui.openaiModel.value = s.openai_model ?? '';
    ui.apiKey.value = '';
    showKeyState(s.openai_api_key_set === true);
    set_switch(ui.autopilot, s.autopilot === true);
    set_switch(ui.multiDevice, s.multi_device === true);
    ui.relay.value = s.relay_url ?? '';
    state.keyTyped = false;
}

async function refreshKeyState() {
    const s = await invoke_backend('get_settings', {});
    if (s !== null && typeof s === 'object' && !state.keyTyped) showKeyState(s.openai_api_key_set === true);
}

const orDefault = (field, fallback) => field.value.trim() || fallback;

// The nine keys of the saved settings, from the section as it stands.
function settings_from_form() {
    return {
        provider: state.provider,
        ollama_base_url: orDefault(ui.ollamaUrl, OLLAMA_DEFAULT_URL),
        ollama_model: orDefault(ui.ollamaModel, OLLAMA_DEFAULT_MODEL),
        openai_base_url: orDefault(ui.openaiUrl, OPENAI_DEFAULT_URL),
        openai_model: orDefault(ui.openaiModel, OPENAI_DEFAULT_MODEL),
        openai_api_key: state.keyTyped ? ui.apiKey.value : null,
        autopilot: is_switch_on(ui.autopilot),
        multi_device: is_switch_on(ui.multiDevice),
        relay_url: ui.relay.value.trim(),
    };
}

async function save() {
    try {
        await invoke_backend('set_settings', { settings: settings_from_form() });
    } catch (e) {
        set_line(ui.result, error_text(e), 'bad');
        return;
    }
    set_line(ui.result, 'Saved.', 'good');
    storage_set(CONFIGURED_KEY, '1');
    dispatch_page_event('pelora:configured');
    await load();
}

// Checks the saved settings, not the edits on screen.
async function test() {
    ui.test.disabled = true;
    set_line(ui.result, '');
    ui.result.append(el('span', { className: 'spinner' }), ' Testing…');
    try {
        const reply = await invoke_backend('test_provider', {});
        set_line(ui.result, `Connected — ${reply}`, 'good');
    } catch (e) {
        set_line(ui.result, error_text(e), 'bad');
    }
    ui.test.disabled = false;
}

// A switch saves at once over the stored settings; unsaved edits of the section stay unsaved.
async function saveSwitches() {
    try {
        const s = await invoke_backend('get_settings', {});
        await invoke_backend('set_settings', {
            settings: {
                provider: s.provider,
                ollama_base_url: s.ollama_base_url,
                ollama_model: s.ollama_model,
                openai_base_url: s.openai_base_url,
                openai_model: s.openai_model,
                openai_api_key: null,
                autopilot: is_switch_on(ui.autopilot),
                multi_device: is_switch_on(ui.multiDevice),
                relay_url: s.relay_url,
            },
        });
    } catch {
        // the switch keeps its new position
    }
}

// Fills the hosts: the provider section, the automation section, and the multi-device switch and
// relay field of the devices section.
export function start_provider_section({ provider, automation, multiDevice, relay }) {
    ui.cards = PROVIDERS.map(providerCard);
    ui.ollamaUrl = input('ollama-url', OLLAMA_DEFAULT_URL);
    ui.ollamaModel = input('ollama-model', 'qwen2.5vl:3b');
    ui.openaiUrl = input('openai-url', OPENAI_DEFAULT_URL);
    ui.openaiModel = input('openai-model', OPENAI_DEFAULT_MODEL);
    ui.apiKey = input('openai-key', KEY_SAMPLE_PLACEHOLDER, 'password');
    ui.apiKey.setAttribute('autocomplete', 'new-password');
    ui.apiKey.addEventListener('input', () => {
        state.keyTyped = true;
    });
    ui.keyHint = el('span', { text: KEY_STORED_HINT });
    ui.ollamaGroup = el(
        'div',
        { className: 'field-group', attrs: { 'data-group': 'ollama' } },
        field_block('Ollama URL', ui.ollamaUrl),
        field_block('Model', ui.ollamaModel, el('span', {}, 'Vision-capable model, e.g. ', el('strong', { text: 'qwen2.5vl:3b' }), '.')),
    );
    ui.openaiGroup = el(
        'div',
        { className: 'field-group', attrs: { 'data-group': 'openai_compat' } },
        field_block('Base URL', ui.openaiUrl),
        field_block('Model', ui.openaiModel),
        field_block('API key', ui.apiKey, ui.keyHint),
    );
    ui.save = el('button', { id: 'provider-save', className: 'btn btn-primary', text: 'Save', attrs: { type: 'button' }, on: { click: save } });
    ui.test = el('button', { id: 'provider-test', className: 'btn btn-ghost', text: 'Test connection', attrs: { type: 'button' }, on: { click: test } });
    ui.result = el('p', { id: 'provider-result', className: 'result-line', attrs: { 'aria-live': 'polite' } });
    provider.append(
        el('div', { className: 'provider-cards' }, ...ui.cards),
        ui.ollamaGroup,
        ui.openaiGroup,
        el('div', { className: 'button-row' }, ui.save, ui.test),
        ui.result,
    );

    ui.autopilot = switch_control('autopilot', 'Autopilot', false, () => saveSwitches().catch(ignore));
    automation.append(
        el(
            'div',
            { className: 'card' },
            switch_row(
                'Autopilot',
                'seamless',
                'Auto-approve action confirmations (send message, pay, delete, install, shell…) so tasks run without pausing. Password / OTP / card fields stay blocked. Android OS permissions (accessibility, screen capture) must still be granted once — no app can bypass those.',
                ui.autopilot,
            ),
        ),
    );

    ui.multiDevice = switch_control('multi-device', 'Multi-device', false, () => saveSwitches().catch(ignore));
    multiDevice.append(
        el(
            'div',
            { className: 'card' },
            switch_row('Multi-device', null, 'Pair phones and tablets, and send each task to the device you choose.', ui.multiDevice),
        ),
    );

    ui.relay = input('relay-url', 'wss://relay.example.com/v1');
    relay.append(
        field_block(
            el('span', { className: 'field-label' }, 'Relay ', el('small', { text: 'optional' })),
            ui.relay,
            'Reaches this PC when a device is away from your Wi-Fi. Devices use Wi-Fi whenever they can and fall back to the relay only when they must. The relay forwards bytes it cannot read — your traffic stays end-to-end encrypted. Leave empty for Wi-Fi only.',
        ),
    );

    select(state.provider);
    showKeyState(false);
    load().catch(ignore);
    // A keyring unlocked after the start (the devices change with it: the device key is read then)
    // makes a stored key readable: the key field says so, and keeps whatever the user is editing.
    listen_backend_event('devices://changed', () => refreshKeyState().catch(ignore));
}
