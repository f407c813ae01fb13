#include "platform/allocator.h"

#include <malloc.h>

namespace allocator {

void use_program_settings() {
  // glibc's largest allowed threshold on 64-bit systems.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace allocator
