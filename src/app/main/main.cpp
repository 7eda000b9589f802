// The program's entry point.
#include "app/app_main.hpp"

int main() {
    return yelt::app::app_main();
}
