// The page's entry. The window's first frame is drawn from the markup and the style sheet alone
// (the build draws the icons into the markup), with the stored glass level: the modules start
// once it is out, in a fixed order, so that building the panels and the layout that this forces
// do not hold it back. A page that draws no frame (a window not shown yet) starts them anyway.

import { start_chat } from './chat.js';
import { start_scheduler_panel } from './scheduler_panel.js';
import { start_sidebar } from './sidebar.js';
import { show_received_files, show_stored_glass, start_window_shell } from './window_shell.js';

const START_LIMIT_MS = 250;

let started = false;
function start() {
    if (started) return;
    started = true;
    start_sidebar();
    start_scheduler_panel();
    start_window_shell();
    start_chat();
    show_received_files();
}

show_stored_glass();
// A task queued from the frame's own callbacks runs once the frame has been drawn.
requestAnimationFrame(() => setTimeout(start, 0));
setTimeout(start, START_LIMIT_MS);
