// The page's entry: starts its modules once, in a fixed order, when the script loads.

import { start_chat } from './chat.js';
import { start_scheduler_panel } from './scheduler_panel.js';
import { start_sidebar } from './sidebar.js';
import { fill_product_marks, show_received_files, start_window_shell } from './window_shell.js';

fill_product_marks();
start_sidebar();
start_scheduler_panel();
start_window_shell();
start_chat();
show_received_files();
