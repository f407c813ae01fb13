// The product session in the system's credential store: the refresh token, the access token and its expiry, as
// three items of the service "com.korvanth.app". This module is the only code that reads, writes or deletes them,
// and no copy of them is kept anywhere else: every call goes to the store.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/credential_store.h"

namespace commands {
class Registry;
}

namespace keychain {

inline constexpr std::string_view kService = "com.korvanth.app";
inline constexpr std::string_view kAccessTokenAccount = "workos_access_token";
inline constexpr std::string_view kAccessTokenExpiresAtAccount = "workos_access_token_expires_at";
inline constexpr std::string_view kRefreshTokenAccount = "workos_refresh_token";

struct AccessToken {
  std::string token;
  std::int64_t expires_at = 0;  // seconds since the Unix epoch; 0 when the expiry item is missing
};

// Deletes the item of `account`; a missing item counts as deleted.
Result<void> delete_entry(credential_store::Store& store, std::string_view account);

// The access token with its expiry, or none when no access token is stored. An expiry item that does not read as a
// signed 64-bit decimal fails with "Invalid expires_at in keychain: " and the reason.
Result<std::optional<AccessToken>> auth_get_access_token(credential_store::Store& store);
// Writes the token, then the expiry as decimal text; a failed expiry write leaves the token written.
Result<void> auth_store_access_token(credential_store::Store& store, std::string_view token, std::int64_t expires_at);

Result<std::optional<std::string>> auth_get_refresh_token(credential_store::Store& store);
// Writes the refresh token item and nothing else.
Result<void> auth_store_refresh_token(credential_store::Store& store, std::string_view token);
// Writes `token` unless the stored refresh token is byte for byte the same; true when it wrote.
Result<bool> auth_update_refresh_token_if_changed(credential_store::Store& store, std::string_view token);
// Removes the whole session: the refresh token, the access token, the expiry, in that order; the first failure
// stops the sequence.
Result<void> auth_delete_session(credential_store::Store& store);

// Reads the expiry text: an optional "+" or "-", then ASCII digits only. The error is the reason alone
// ("cannot parse integer from empty string", "invalid digit found in string", "number too large to fit in target
// type", "number too small to fit in target type").
Result<std::int64_t> parse_expires_at(std::string_view text);

// What the command auth_get_refresh_token answers: the refresh token is never handed out.
inline constexpr std::string_view kRefreshTokenRefusal =
    "The refresh token never leaves Korvanth; auth_has_refresh_token says whether one is stored";

// auth_get_refresh_token (refused), auth_has_refresh_token, auth_store_refresh_token, auth_delete_refresh_token.
void register_commands(commands::Registry& registry);

}  // namespace keychain
