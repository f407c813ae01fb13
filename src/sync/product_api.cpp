#include "sync/product_api.h"

#include "sync/endpoints.h"
#include "core/json_read.h"
#include "core/text.h"

namespace product_api {

Result<std::string> address(std::string_view path, bool trim_base) {
  const std::string base = endpoints::korvanth_api_base_url();
  const std::string_view used = trim_base ? endpoints::without_trailing_slashes(base) : std::string_view(base);
  if (used.empty()) return fail("no account service is configured (KORVANTH_API_URL is empty)");
  return std::string(used) + std::string(path);
}

std::string error_detail(std::string_view body) {
  if (auto parsed = json_read::parse(body); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(text::trim(body));
}

}  // namespace product_api
