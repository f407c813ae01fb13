// The account's plan, "pro" or "hobby", from the product web API's "/billing" endpoint. Only a label for the
// page: no feature depends on it.
#pragma once
#include <optional>
#include <string>

#include "core/json_read.h"
#include "core/result.h"

struct AppState;
namespace commands {
class Registry;
}

namespace billing {

struct BillingApiResponse {
  std::optional<std::string> plan;
};

struct UserBilling {
  std::string plan;
};

// "pro" for exactly "pro", "hobby" for anything else (none included).
std::string normalize_plan(const std::optional<std::string>& plan);

// {"plan": ...} of the signed-in account, or an error text.
Result<UserBilling> get_user_billing(AppState& state);

// get_user_billing.
void register_commands(commands::Registry& registry);

}  // namespace billing

JSON_READ_TYPE(billing::BillingApiResponse);
JSON_READ_TYPE(billing::UserBilling);
