// PreviewBackend: an in-page stand-in for the native side, used only when the page is opened from an
// http(s) address without the program's bridge. It answers every command from demo data and plays a
// scripted task, so that each panel can be seen working while the page is designed. Its state lives
// in page memory and is lost on reload.

import { EventHub } from './event_hub.js';

export const DEMO_TASK_ID = 'demo-task';
const UNLOCK_MS = 15 * 60 * 1000;
const DAY_MS = 24 * 60 * 60 * 1000;
const FIRST_STEP_DELAY_MS = 400;
const STEP_INTERVAL_MS = 850;
const SCHEDULE_EVENT_DELAY_MS = 50;
const TEST_PROVIDER_DELAY_MS = 700;
const DEMO_PORT = 17817;

// A 1 x 1 transparent PNG standing in for every screenshot.
const PLACEHOLDER_IMAGE_B64 =
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function demoSettings() {
    return {
        provider: 'ollama',
        ollama_base_url: 'http://127.0.0.1:11434',
        ollama_model: 'qwen2.5vl:3b',
        openai_base_url: 'https://api.openai.com/v1',
        openai_model: 'gpt-4o-mini',
        openai_api_key_set: false,
        autopilot: false,
        multi_device: false,
        relay_url: '',
    };
}

function demoSchedule(now) {
    return {
        id: 'demo-1',
        instruction: 'Send me a summary of new files in Downloads',
        target: 'desktop',
        autopilot: false,
        next_run_ms: now + 2 * 60 * 60 * 1000,
        repeat: { kind: 'daily' },
        status: 'pending',
        created_at: now - DAY_MS,
        last_run_ms: null,
        last_result: null,
        last_steps: null,
        run_count: 0,
        creator_device: null,
    };
}

// ---- the demo QR image ----

// A 21 x 21 grid that only looks like a QR code: module darkness from a linear congruential
// generator (exact 31-bit arithmetic), with the three finder squares drawn over the corners.
export function demo_qr_data_url() {
    const size = 21;
    const dark = [];
    let state = 7;
    for (let row = 0; row < size; row++) {
        const line = [];
        for (let col = 0; col < size; col++) {
            state = (Math.imul(state, 1103515245) + 12345) & 2147483647;
            line.push(state / 2147483647 > 0.5);
        }
        dark.push(line);
    }
    for (const [left, top] of [
        [0, 0],
        [14, 0],
        [0, 14],
    ]) {
        for (let dy = 0; dy < 7; dy++) {
            for (let dx = 0; dx < 7; dx++) {
                const outline = dx === 0 || dy === 0 || dx === 6 || dy === 6;
                const centre = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
                dark[top + dy][left + dx] = outline || centre;
            }
        }
    }
    let rects = '';
    for (let row = 0; row < size; row++) {
        for (let col = 0; col < size; col++) {
            if (dark[row][col]) rects += `<rect x="${col}" y="${row}" width="1" height="1"/>`;
        }
    }
    const svg =
        `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 25 25" shape-rendering="crispEdges">` +
        `<rect x="-2" y="-2" width="25" height="25" fill="#fff"/><g fill="#000">${rects}</g></svg>`;
    return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

// ---- the keyword reading of a schedule request ----

const SCHEDULE_WORDS = new RegExp(
    String.raw`\b(?:every|each|daily|tomorrow|tonight|at\s*\d+|in\s+\d+\s*(?:min|hour|day)\w*|` +
        String.raw`\d+\s*(?:am|pm)|morning|evening|schedule|remind)\b`,
);
const TIME_OF_DAY = /\b(\d{1,2})(?::(\d{2}))?\s*(am|pm)\b/;
const TIMING_PHRASES =
    /\b(?:every day|each morning|tomorrow|tonight|daily|weekly|at \d{1,2}(?::\d{2})?\s*(?:am|pm)?)\b/gi;
const IN_MINUTES = /\bin\s+(\d+)\s*min/;

// Reads a request as a schedule by keywords alone, the way the model would answer in the real program.
export function keyword_draft(instruction, nowMs = Date.now()) {
    const text = String(instruction).toLowerCase();
    const has = (...words) => words.some((w) => text.includes(w));

    let repeat = 'once';
    if (has('every day', 'daily', 'each morning')) repeat = 'daily';
    else if (has('weekday')) repeat = 'weekdays';
    else if (has('every week', 'weekly')) repeat = 'weekly';
    else if (has('every hour', 'hourly')) repeat = 'hourly';

    let time = null;
    const t = TIME_OF_DAY.exec(text);
    if (t) {
        const hour = (Number(t[1]) % 12) + (t[3] === 'pm' ? 12 : 0);
        time = `${String(hour).padStart(2, '0')}:${t[2] ?? '00'}`;
    }

    const stripped = String(instruction).replace(TIMING_PHRASES, '').trim();

    let target = null;
    if (has('whatsapp', 'message', 'alarm', 'call', 'phone')) target = 'phone';
    else if (has('file', 'screenshot', 'folder', 'report')) target = 'desktop';

    const minutes = IN_MINUTES.exec(text);

    return {
        is_schedule: SCHEDULE_WORDS.test(text),
        task: stripped === '' ? String(instruction) : stripped,
        target,
        date: has('tomorrow') ? new Date(nowMs + DAY_MS).toISOString().slice(0, 10) : null,
        time,
        in_minutes: minutes ? Number(minutes[1]) : null,
        repeat,
        autopilot: has('automatic', 'without asking', 'autopilot') ? true : null,
    };
}

// ---- the demo task scripts ----

function step(phase, thought, action, foreground) {
    return { phase, thought, action, foreground };
}

const DESKTOP_SCRIPT = [
    step(
        'thinking',
        'The report is somewhere in Documents; searching by name is faster than clicking through folders.',
        { kind: 'search_files', root: '/home/me/Documents', query: 'quarterly report' },
        'Files',
    ),
    step(
        'acting',
        'Found "Quarterly report.pdf". Reading its summary page first.',
        { kind: 'read_file', path: '/home/me/Documents/Quarterly report.pdf' },
        'Files',
    ),
    step(
        'acting',
        'This is the right file. Sharing it so it reaches the phone.',
        { kind: 'share_file', path: '/home/me/Documents/Quarterly report.pdf' },
        'Files',
    ),
    step(
        'acting',
        'The file is on its way; nothing else to do.',
        { kind: 'done', success: true, summary: 'Found the quarterly report and sent it to your phone.' },
        'Files',
    ),
];

const PHONE_SCRIPT = [
    step(
        'thinking',
        'The reply goes through WhatsApp, so open it first.',
        { kind: 'open_app', query: 'whatsapp' },
        'com.example.launcher',
    ),
    step(
        'acting',
        'The chat with Sam is at the top of the list.',
        { kind: 'tap', node_id: 12 },
        'com.whatsapp',
    ),
    step(
        'acting',
        'Typing the reply into the message field.',
        { kind: 'type', node_id: 31, text: 'Running 10 minutes late, see you soon!' },
        'com.whatsapp',
    ),
    step(
        'waiting_confirm',
        'Sending a message needs your approval.',
        { kind: 'tap', node_id: 33 },
        'com.whatsapp',
    ),
    step(
        'acting',
        'The message is sent.',
        { kind: 'done', success: true, summary: 'Told Sam you are running late.' },
        'com.whatsapp',
    ),
];

export class PreviewBackend {
    constructor() {
        this.events = new EventHub('preview');
        this.pairingPassword = null;
        this.unlockDeadline = 0;
        this.schedules = [demoSchedule(Date.now())];
    }

    listen(event, handler) {
        return this.events.listen(event, handler);
    }

    emit(event, payload) {
        this.events.emit(event, payload);
    }

    emitSchedulesSoon() {
        const emit = () => this.emit('schedules://changed', structuredClone(this.schedules));
        setTimeout(emit, SCHEDULE_EVENT_DELAY_MS);
    }

    async invoke(command, args = {}) {
        const now = Date.now();
        switch (command) {
            case 'get_settings':
                return demoSettings();
            case 'set_settings':
            case 'respond_confirm':
            case 'set_bubble_mode':
            case 'close_window':
            case 'set_window_tint':
            case 'rename_device':
            case 'set_device_type':
                return null;
            case 'test_provider':
                await delay(TEST_PROVIDER_DELAY_MS);
                return 'model "qwen2.5vl:3b" is reachable at http://127.0.0.1:11434';
            case 'start_task':
                if (args?.target === 'desktop') this.playTask(DESKTOP_SCRIPT, true);
                else this.playTask(PHONE_SCRIPT, false);
                return DEMO_TASK_ID;
            case 'cancel_task':
                this.emit('task://done', {
                    task_id: DEMO_TASK_ID,
                    success: false,
                    summary: 'Cancelled by user.',
                    steps_used: 2,
                    artifacts: [],
                });
                return null;
            case 'resolve_task_target':
                return { kind: 'single' };
            case 'parse_schedule':
                return keyword_draft(args?.instruction ?? '', now);
            case 'list_schedules':
                return structuredClone(this.schedules);
            case 'create_schedule': {
                const s = args?.schedule ?? {};
                const record = {
                    id: `demo-${now}`,
                    instruction: s.instruction,
                    target: s.target,
                    autopilot: s.autopilot,
                    next_run_ms: s.at_ms,
                    repeat: structuredClone(s.repeat),
                    status: 'pending',
                    created_at: now,
                    last_run_ms: null,
                    last_result: null,
                    last_steps: null,
                    run_count: 0,
                    creator_device: null,
                };
                this.schedules.push(record);
                this.emitSchedulesSoon();
                return structuredClone(record);
            }
            case 'cancel_schedule': {
                const index = this.schedules.findIndex((s) => s.id === args?.id);
                if (index >= 0) this.schedules.splice(index, 1);
                this.emitSchedulesSoon();
                return index >= 0;
            }
            case 'get_pairing_qr':
                return {
                    data_url: demo_qr_data_url(),
                    addrs: [`192.168.1.23:${DEMO_PORT}`],
                    token: 'demo-pairing-token',
                    port: DEMO_PORT,
                };
            case 'get_download_qr':
                return demo_qr_data_url();
            case 'list_devices':
                return [
                    {
                        device_id: 'demo-phone',
                        name: 'Work phone',
                        pubkey_b64: 'ZGVtby1waG9uZS1wdWJsaWMta2V5LXBsYWNlaG9sZGVy',
                        connected: true,
                        device_type: 'phone',
                    },
                ];
            case 'unpair_device':
                return true;
            case 'has_pairing_password':
                return this.pairingPassword !== null;
            case 'pairing_unlock_status':
                return Math.max(0, Math.round((this.unlockDeadline - now) / 1000));
            case 'set_pairing_password':
                this.pairingPassword = args?.password;
                this.unlockDeadline = now + UNLOCK_MS;
                return null;
            case 'unlock_pairing':
                if (this.pairingPassword !== null && args?.password === this.pairingPassword) {
                    this.unlockDeadline = now + UNLOCK_MS;
                    return true;
                }
                return false;
            case 'revoke_pairing_password':
                this.pairingPassword = null;
                this.unlockDeadline = 0;
                return null;
            case 'check_for_update':
                return { update_available: false, version: '', notes: '', url: '', announcements: [] };
            case 'open_external':
                try {
                    window.open(args?.url, '_blank', 'noopener');
                } catch {
                    // a blocked pop-up changes nothing for the page
                }
                return null;
            default:
                throw new Error(`(preview) command "${command}" is unavailable`);
        }
    }

    // Plays a demo script: the first step 400 ms after the call, each further one 850 ms later.
    playTask(script, desktop) {
        const maxSteps = script.length;
        script.forEach((s, i) => {
            setTimeout(
                () => {
                    if (s.phase === 'waiting_confirm') {
                        this.emit('task://confirm', {
                            task_id: DEMO_TASK_ID,
                            reason: 'send_message',
                            description: 'Send the typed message to Sam on WhatsApp.',
                            action: structuredClone(s.action),
                        });
                    }
                    this.emit('task://step', {
                        task_id: DEMO_TASK_ID,
                        step: i + 1,
                        max_steps: maxSteps,
                        phase: s.phase,
                        thought: s.thought,
                        action: structuredClone(s.action),
                        action_kind: s.action.kind,
                        screenshot_b64: PLACEHOLDER_IMAGE_B64,
                        foreground: s.foreground,
                        ok: true,
                        error: null,
                        gate: s.phase === 'waiting_confirm' ? 'confirmed' : null,
                    });
                    if (i === maxSteps - 1) this.emit('task://done', this.demoOutcome(maxSteps, desktop));
                },
                FIRST_STEP_DELAY_MS + i * STEP_INTERVAL_MS,
            );
        });
    }

    demoOutcome(steps, desktop) {
        const sentence = desktop
            ? 'The quarterly report was sent to your phone.'
            : 'Sam now knows you are running late.';
        const artifacts = [{ kind: 'text', name: 'Summary', text: sentence }];
        if (desktop) {
            artifacts.push({
                kind: 'file',
                name: 'Quarterly report.pdf',
                mime: 'application/pdf',
                size: 248731,
                transfer_id: 'demo-transfer-1',
            });
        }
        return {
            task_id: DEMO_TASK_ID,
            success: true,
            summary: desktop
                ? 'Found the quarterly report and sent it to your phone.'
                : 'Told Sam you are running late.',
            steps_used: steps,
            artifacts,
        };
    }
}
