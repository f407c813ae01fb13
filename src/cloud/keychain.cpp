#include "cloud/keychain.h"

#include <limits>

#include "core/text.h"
#include "api/commands.h"

namespace keychain {

namespace {

// One item's text; a value that is not UTF-8 text is the store's error, never a session value.
Result<std::optional<std::string>> read_item(credential_store::Store& store, std::string_view account) {
  auto value = store.get(kService, account);
  if (!value) return fail(std::move(value.error()));
  if (*value && !text::is_valid_utf8(**value)) {
    return fail(std::string("The keychain item ") + std::string(account) + " is not UTF-8 text");
  }
  return value;
}

}  // namespace

Result<void> delete_entry(credential_store::Store& store, std::string_view account) {
  return store.remove(kService, account);
}

Result<std::int64_t> parse_expires_at(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
  }
  // Accumulated towards the sign, so that the smallest value reads without overflow.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) return fail("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return fail("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

Result<std::optional<AccessToken>> auth_get_access_token(credential_store::Store& store) {
  auto token = read_item(store, kAccessTokenAccount);
  if (!token) return fail(std::move(token.error()));
  if (!*token) return std::optional<AccessToken>();
  auto expiry = read_item(store, kAccessTokenExpiresAtAccount);
  if (!expiry) return fail(std::move(expiry.error()));
  AccessToken out{std::move(**token), 0};
  if (*expiry) {
    auto parsed = parse_expires_at(**expiry);
    if (!parsed) return fail("Invalid expires_at in keychain: " + parsed.error());
    out.expires_at = *parsed;
  }
  return std::optional<AccessToken>(std::move(out));
}

Result<void> auth_store_access_token(credential_store::Store& store, std::string_view token, std::int64_t expires_at) {
  if (auto written = store.set(kService, kAccessTokenAccount, token); !written) return written;
  return store.set(kService, kAccessTokenExpiresAtAccount, std::to_string(expires_at));
}

Result<std::optional<std::string>> auth_get_refresh_token(credential_store::Store& store) {
  return read_item(store, kRefreshTokenAccount);
}

Result<void> auth_store_refresh_token(credential_store::Store& store, std::string_view token) {
  return store.set(kService, kRefreshTokenAccount, token);
}

Result<bool> auth_update_refresh_token_if_changed(credential_store::Store& store, std::string_view token) {
  auto stored = auth_get_refresh_token(store);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored && **stored == token) return false;
  if (auto written = auth_store_refresh_token(store, token); !written) return fail(std::move(written.error()));
  return true;
}

Result<void> auth_delete_session(credential_store::Store& store) {
  for (std::string_view account : {kRefreshTokenAccount, kAccessTokenAccount, kAccessTokenExpiresAtAccount}) {
    if (auto deleted = delete_entry(store, account); !deleted) return deleted;
  }
  return {};
}

void register_commands(commands::Registry& registry) {
  // Short local commands: one at a time, in arrival order, on the delivering thread.
  auto on_delivering = [&registry](std::string_view name, commands::Body body) {
    registry.add(name, std::move(body), commands::RunOn::DeliveringThread);
  };
  using commands::body;
  // The name stays known, but the token never leaves the backend: anything that can call a command (any holder of
  // the page's token) would otherwise read the account's long-lived credential.
  on_delivering("auth_get_refresh_token", body([](AppState&) -> Result<void> { return fail(std::string(kRefreshTokenRefusal)); }));
  // The page's sign-in check: whether a session is stored, without the token itself leaving the backend.
  on_delivering("auth_has_refresh_token", body([](AppState& state) -> Result<bool> {
                 auto token = auth_get_refresh_token(*state.credentials);
                 if (!token) return fail(std::move(token.error()));
                 return token->has_value();
               }));
  on_delivering("auth_store_refresh_token",
               body([](AppState& state, const std::string& token) {
                      return auth_store_refresh_token(*state.credentials, token);
                    },
                    commands::required<std::string>("refreshToken")));
  on_delivering("auth_delete_refresh_token",
               body([](AppState& state) { return auth_delete_session(*state.credentials); }));
}

}  // namespace keychain
