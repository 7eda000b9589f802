// The texts of the chat that are worked out from data: step and turn labels, sizes, the local time
// sent with a schedule request, the schedule-word test, a draft's time and the light Markdown of
// answers.

import { el } from './dom.js';

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const DEFAULT_DRAFT_TIME = '09:00';
const MINUTE_MS = 60 * 1000;

// A task without a step budget (0) has no "of {m}" part.
export function step_label(step, maxSteps, phase) {
    return maxSteps ? `Step ${step} of ${maxSteps} · ${phase}` : `Step ${step} · ${phase}`;
}

export function step_head(step, maxSteps) {
    return maxSteps ? `STEP ${step}/${maxSteps}` : `STEP ${step}`;
}

export function done_label(count, success) {
    if (count > 0) return `${success ? 'Worked' : 'Stopped'} · ${count} ${count === 1 ? 'step' : 'steps'}`;
    return success ? 'Done' : 'Stopped';
}

export function size_text(bytes) {
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(bytes / 1048576).toFixed(1)} MB`;
}

const pad = (n) => String(n).padStart(2, '0');

function localDate(date) {
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// "YYYY-MM-DD HH:MM Weekday" in local time, 24-hour.
export function local_time_text(date = new Date()) {
    return `${localDate(date)} ${pad(date.getHours())}:${pad(date.getMinutes())} ${WEEKDAYS[date.getDay()]}`;
}

// Whether a request may be a schedule, worth asking the model about. A match starts at a word
// boundary but need not end at one.
const SCHEDULE_WORDS = new RegExp(
    String.raw`\b(?:schedule|remind|every|each|daily|hourly|weekly|weekday|tomorrow|tonight|today|` +
        String.raw`next\s+(?:week|month|year|mon|tue|wed|thu|fri|sat|sun)|later|` +
        String.raw`in\s+\d+\s*(?:min|hour|hr|day|week)|at\s+\d|\d{1,2}(?::\d{2})?\s*(?:am|pm)|o['’]?clock|` +
        String.raw`morning|afternoon|evening|midnight|noon|on\s+(?:mon|tue|wed|thu|fri|sat|sun))`,
    'i',
);

export function has_schedule_words(text) {
    return SCHEDULE_WORDS.test(text);
}

// Milliseconds of a local date ("YYYY-MM-DD") and time ("HH:MM"), or null when they name no real
// moment.
function localMoment(dateText, timeText) {
    const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(dateText));
    const t = /^(\d{1,2}):(\d{2})$/.exec(String(timeText));
    if (!d || !t) return null;
    const [year, month, day, hour, minute] = [d[1], d[2], d[3], t[1], t[2]].map(Number);
    if (hour > 23 || minute > 59) return null;
    const moment = new Date(year, month - 1, day, hour, minute);
    if (moment.getFullYear() !== year || moment.getMonth() !== month - 1 || moment.getDate() !== day) return null;
    return moment.getTime();
}

// When a draft should run: in its minutes from now, else at its date and time (today and 09:00
// standing in for the missing one), else unknown (null).
export function draft_time(draft, nowMs = Date.now()) {
    const minutes = draft?.in_minutes;
    if (minutes !== null && minutes !== undefined) {
        const at = nowMs + Number(minutes) * MINUTE_MS;
        return Number.isFinite(at) ? at : null;
    }
    const date = draft?.date ?? null;
    const time = draft?.time ?? null;
    if (date === null && time === null) return null;
    return localMoment(date ?? localDate(new Date(nowMs)), time ?? DEFAULT_DRAFT_TIME);
}

// ---- answers ----

// Inline marks outside code spans: **strong**, *emphasis* and _emphasis_. A mark opens before a
// non-space and closes after one; an underscore inside a word (snake_case) is a letter, not a mark.
const EMPHASIS = /\*\*(?=\S)([\s\S]*?\S)\*\*|\*(?=[^\s*])([^*]*?[^\s*])\*|(?<![\p{L}\p{N}_])_(?=[^\s_])([^_]*?[^\s_])_(?![\p{L}\p{N}_])/gu;
const CODE_SPAN = /`([^`]+)`/g;
// Code spans stand in the text as one private-use character each while the marks are found.
const STAND_IN_BASE = 0xe000;
const STAND_INS = /[\ue000-\uf8ff]/g;

function withCode(text, codes, nodes) {
    let plain = '';
    for (const ch of text) {
        const code = ch.codePointAt(0) - STAND_IN_BASE;
        if (code >= 0 && code < codes.length) {
            if (plain) nodes.push(document.createTextNode(plain));
            plain = '';
            nodes.push(el('code', { text: codes[code] }));
        } else {
            plain += ch;
        }
    }
    if (plain) nodes.push(document.createTextNode(plain));
    return nodes;
}

function marks(text, codes) {
    const nodes = [];
    let at = 0;
    for (const m of text.matchAll(EMPHASIS)) {
        withCode(text.slice(at, m.index), codes, nodes);
        const [tag, inner] = m[1] !== undefined ? ['strong', m[1]] : ['em', m[2] ?? m[3]];
        nodes.push(el(tag, {}, ...marks(inner, codes)));
        at = m.index + m[0].length;
    }
    return withCode(text.slice(at), codes, nodes);
}

// One line of an answer as nodes: code spans first, whose inside is shown as it is, then the marks
// in the text around them.
function inline(line) {
    const codes = [];
    const text = line.replace(STAND_INS, '\ufffd').replace(CODE_SPAN, (_, code) => {
        codes.push(code);
        return String.fromCodePoint(STAND_IN_BASE + codes.length - 1);
    });
    return marks(text, codes);
}

const BULLET = /^\s*[-*•]\s+/;
const NUMBERED = /^\s*\d+[.)]\s+/;

// Answer text to elements: paragraphs, bulleted and numbered lists, code, strong and emphasis.
// Every text is a text node, so nothing in an answer is read as markup. Windows line ends count as
// line ends, and a line of only spaces as an empty line.
export function render_markdown_lite(text) {
    const normal = String(text ?? '').replace(/\r\n?/g, '\n').trim();
    const blocks = normal.split(/\n(?:[ \t]*\n)+/).filter((block) => block.trim() !== '');
    return blocks.map((block) => {
        const lines = block.split('\n');
        for (const [marker, tag] of [
            [BULLET, 'ul'],
            [NUMBERED, 'ol'],
        ]) {
            if (lines.every((line) => marker.test(line))) {
                return el(tag, {}, ...lines.map((line) => el('li', {}, ...inline(line.replace(marker, '')))));
            }
        }
        const parts = lines.flatMap((line, i) => (i === 0 ? inline(line) : [el('br'), ...inline(line)]));
        return el('p', {}, ...parts);
    });
}
