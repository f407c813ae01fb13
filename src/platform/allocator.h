// The allocator settings both programs start with; the benchmarks use them too, to time what the programs run.
#pragma once

namespace allocator {

// Blocks of a megabyte or more (a large request and its parse) get mappings of their own, returned to the system
// when freed (glibc would raise this threshold after the first such free and keep later ones held). A free gives
// a thread's heap back to the system only above 64 MiB of free top, so that a reader thread that frees each chunk
// it has passed on does not trim its heap every time; what is left free is handed back when the program is idle
// (api/commands.cpp).
void use_program_settings();

}  // namespace allocator
