#include "platform/allocator.h"

#include <malloc.h>

namespace allocator {

void use_program_settings() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace allocator
