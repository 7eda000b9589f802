#pragma once
// How much of the C heap the program keeps when it no longer needs it.

namespace yelt::heap_memory {

// Serves every thread from two heap arenas. The C library gives each thread that allocates an
// arena of its own (up to eight per core), and an arena keeps what its thread once needed; this
// program's threads mostly wait, so a few arenas serve them as fast. Call before any thread starts.
void use_few_arenas();

// Gives the free memory of the heap back to the system: for after a burst of work, such as a task.
void return_free_memory();

}  // namespace yelt::heap_memory
