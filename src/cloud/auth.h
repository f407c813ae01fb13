// The product session: turns the stored refresh token into a valid bearer access token on demand. It is the one
// token source of the product's services (product_api::access_token, installed by the cloud module's
// registration): `auth::ensure_korvanth_access_token` answers the stored access token while it has more than 60
// seconds left and otherwise refreshes the session against the product web API's "/auth" endpoint. Nothing of the session is kept in memory between calls: the credential store holds it.
// Refreshes are single-flight: callers that need one while another is running wait for it and share its answer,
// so that a rotating refresh token is never spent twice.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "core/result.h"
#include "platform/credential_store.h"

struct AppState;
namespace commands {
class Registry;
}

namespace auth {

// The account user of a refresh answer.
struct KorvanthAuthApiUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> profile_picture_url;
  std::optional<json_read::json> metadata;
};

// The answer of "/auth". Members it does not list are ignored.
struct KorvanthAuthApiResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> organization_id;
  KorvanthAuthApiUser user;
  std::optional<std::string> plan;
  std::optional<std::int64_t> expires_in;  // lifetime in seconds
  std::optional<std::int64_t> expires_at;  // seconds since the Unix epoch
};

// The profile the page shows (`avatar_url` in snake_case, as the page reads it).
struct UserInfo {
  std::string login;
  std::uint64_t id = 0;
  std::string avatar_url;
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct KorvanthAuthRefreshResult {
  std::string access_token;
  std::int64_t expires_at = 0;
  std::optional<std::string> organization_id;
  bool refresh_token_rotated = false;
  UserInfo user;
  std::string plan;  // "pro" or "hobby"
};

// "Now" in whole seconds since the Unix epoch; tests give a fixed one.
using Clock = std::function<std::int64_t()>;
std::int64_t unix_now();

// A bearer token for the product's services: the stored access token while its expiry is more than 60 s after
// now, else the access token of a (shared) refresh. Errors: the credential store's texts, "No refresh token in
// keychain", and the refresh's texts, unchanged so that callers can wrap them.
Result<std::string> ensure_korvanth_access_token(AppState& state);
Result<std::string> ensure_korvanth_access_token(credential_store::Store& store, const Clock& now = unix_now);

// Refreshes the session whatever the stored access token (joining a refresh already running): stores the new
// access token with its expiry and a rotated refresh token, and answers the profile and plan.
Result<KorvanthAuthRefreshResult> refresh_korvanth_access_token(AppState& state);
Result<KorvanthAuthRefreshResult> refresh_korvanth_access_token(credential_store::Store& store,
                                                                const Clock& now = unix_now);

// The expiry of a new access token: `expires_at`, else now + `expires_in`, else the "exp" claim of the token's
// payload, else now + 3600.
std::int64_t access_token_expires_at(std::string_view access_token, std::optional<std::int64_t> expires_in,
                                     std::optional<std::int64_t> expires_at, std::int64_t now);

UserInfo korvanth_user_to_user_info(const KorvanthAuthApiUser& user);

// "pro" when the answer's plan, or else the user metadata's "plan", is exactly "pro"; otherwise "hobby".
std::string plan_from_auth(const KorvanthAuthApiResponse& response);

// refresh_korvanth_session and account_service_url.
void register_commands(commands::Registry& registry);

}  // namespace auth

JSON_READ_TYPE(auth::KorvanthAuthApiUser);
JSON_READ_TYPE(auth::KorvanthAuthApiResponse);
JSON_READ_TYPE(auth::UserInfo);
JSON_READ_TYPE(auth::KorvanthAuthRefreshResult);
