/*
 * Fetches the signed-in account's plan in one authorized request and answers it to the page as a
 * command. An access token comes first, then the address, the request, the status check and the
 * parse; the first step that fails ends the call with its own error text.
 */
#include "cloud/billing.h"

#include "sync/product_api.h"
#include "core/http_client.h"
#include "core/text.h"
#include "api/commands.h"

// `plan` is read as optional here, so an answer without it still parses and normalize_plan turns
// it into "hobby".
JSON_READ_DEFINE_RECORD(billing::BillingApiResponse, "BillingApiResponse",
                        json_read::field<&billing::BillingApiResponse::plan>("plan"))
JSON_READ_DEFINE_RECORD(billing::UserBilling, "UserBilling",
                        json_read::required<&billing::UserBilling::plan>("plan"))

namespace billing {

std::string normalize_plan(const std::optional<std::string>& plan) { return plan == "pro" ? "pro" : "hobby"; }

Result<UserBilling> get_user_billing(AppState& state) {
  auto token = product_api::access_token(state);
  if (!token) return fail(std::move(token.error()));
  auto url = product_api::address("/billing", true);
  if (!url) return fail(product_api::request_failed("Billing", url.error()));
  auto answer = product_api::send({.url = std::move(*url)}, *token);
  if (!answer) return fail(product_api::request_failed("Billing", answer.error()));
  // Converted before the status check because both the refusal's detail and the parse below read
  // this text.
  const std::string body = text::to_utf8_lossy(answer->body);
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("Failed to load billing", answer->status, product_api::error_detail(body)));
  }
  auto response = json_read::read_text<BillingApiResponse>(body);
  if (!response) return fail("parse billing response: " + response.error());
  return UserBilling{normalize_plan(response->plan)};
}

void register_commands(commands::Registry& registry) {
  registry.add("get_user_billing", commands::body(get_user_billing));
}

}  // namespace billing
