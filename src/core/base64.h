// Standard Base64 (RFC 4648 alphabet with "+" and "/", padded with "="), as data URLs and image answers carry it.
#pragma once
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);

}  // namespace base64
