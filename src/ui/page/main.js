// The page's entry: starts its modules once, in a fixed order, when the script loads.

import { fill_product_marks, start_window_shell } from './window_shell.js';

fill_product_marks();
start_window_shell();
