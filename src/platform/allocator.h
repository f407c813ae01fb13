// The allocator settings both programs start with; the benchmarks use them too, to time what the programs run.
#pragma once

namespace allocator {

// Blocks of up to 32 MiB (a thread save's request body and the texts read out of it) come from the heap, so that
// the next large request reuses memory the last one freed: a fresh mapping of its own costs a page fault for every
// 4 KiB on first touch, which took 40 ms and more for a 5 MB body under load. Larger blocks still get mappings of
// their own, returned to the system when freed. A free gives a thread's heap back to the system only above 64 MiB
// of free top, so that a reader thread that frees each chunk it has passed on does not trim its heap every time;
// what is left free is handed back once the program has been idle for a second (api/commands.cpp).
void use_program_settings();

}  // namespace allocator
