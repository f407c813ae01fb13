// The text of an operating-system error number, for the platform layers and everything above them.
#pragma once
#include <cstring>
#include <string>

namespace os_error {

inline std::string text(int error_number) {
  char buffer[256];
  // GNU strerror_r answers a pointer that may or may not be `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace os_error
