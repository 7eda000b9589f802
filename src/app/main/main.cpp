// The program's entry point.
#include "app/app_main.hpp"
#include "app/open_file_limit.hpp"
#include "common/heap_memory.hpp"

int main() {
    yelt::heap_memory::use_few_arenas();
    // Failing leaves the limit as it was, which only caps how many connections the link holds.
    (void)yelt::app::raise_open_file_limit();
    return yelt::app::app_main();
}
