// The program's entry point.
#include "app/app_main.hpp"
#include "common/heap_memory.hpp"

int main() {
    yelt::heap_memory::use_few_arenas();
    return yelt::app::app_main();
}
