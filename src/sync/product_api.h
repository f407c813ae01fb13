// What the calls to the product web API share: their addresses on the configured base, and how a refused call's
// answer becomes the detail of its error text.
#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace product_api {

// The base address (`endpoints::korvanth_api_base_url`), without its trailing slashes when `trim_base`, followed
// by `path`. Fails with "no account service is configured (KORVANTH_API_URL is empty)" when there is no base.
Result<std::string> address(std::string_view path, bool trim_base);

// The detail of a refused answer: its JSON "error" member when that is a non-empty string (exactly as received),
// else the body without surrounding white space.
std::string error_detail(std::string_view body);

}  // namespace product_api
