#include "cloud/auth.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "cloud/keychain.h"
#include "sync/endpoints.h"
#include "sync/product_api.h"
#include "core/http_client.h"
#include "core/text.h"
#include "api/commands.h"
#include "api/state.h"

JSON_READ_DEFINE_RECORD(auth::KorvanthAuthApiUser, "KorvanthAuthApiUser",
                        json_read::required<&auth::KorvanthAuthApiUser::id>("id"),
                        json_read::field<&auth::KorvanthAuthApiUser::email>("email"),
                        json_read::field<&auth::KorvanthAuthApiUser::first_name>("firstName"),
                        json_read::field<&auth::KorvanthAuthApiUser::last_name>("lastName"),
                        json_read::field<&auth::KorvanthAuthApiUser::profile_picture_url>("profilePictureUrl"),
                        json_read::field<&auth::KorvanthAuthApiUser::metadata>("metadata"))
JSON_READ_DEFINE_RECORD(auth::KorvanthAuthApiResponse, "KorvanthAuthApiResponse",
                        json_read::required<&auth::KorvanthAuthApiResponse::access_token>("accessToken"),
                        json_read::required<&auth::KorvanthAuthApiResponse::refresh_token>("refreshToken"),
                        json_read::field<&auth::KorvanthAuthApiResponse::organization_id>("organizationId"),
                        json_read::required<&auth::KorvanthAuthApiResponse::user>("user"),
                        json_read::field<&auth::KorvanthAuthApiResponse::plan>("plan"),
                        json_read::field<&auth::KorvanthAuthApiResponse::expires_in>("expiresIn"),
                        json_read::field<&auth::KorvanthAuthApiResponse::expires_at>("expiresAt"))
JSON_READ_DEFINE_RECORD(auth::UserInfo, "UserInfo",
                        json_read::required<&auth::UserInfo::login>("login"),
                        json_read::required<&auth::UserInfo::id>("id"),
                        json_read::required<&auth::UserInfo::avatar_url>("avatar_url"),
                        json_read::field<&auth::UserInfo::name>("name"),
                        json_read::field<&auth::UserInfo::email>("email"))
JSON_READ_DEFINE_RECORD(auth::KorvanthAuthRefreshResult, "KorvanthAuthRefreshResult",
                        json_read::required<&auth::KorvanthAuthRefreshResult::access_token>("accessToken"),
                        json_read::required<&auth::KorvanthAuthRefreshResult::expires_at>("expiresAt"),
                        json_read::field<&auth::KorvanthAuthRefreshResult::organization_id>("organizationId"),
                        json_read::required<&auth::KorvanthAuthRefreshResult::refresh_token_rotated>(
                            "refreshTokenRotated"),
                        json_read::required<&auth::KorvanthAuthRefreshResult::user>("user"),
                        json_read::required<&auth::KorvanthAuthRefreshResult::plan>("plan"))

namespace auth {

namespace {

// An access token is reused only while it has more than this many seconds left.
constexpr std::int64_t kReuseMargin = 60;
// Lifetime of a token whose answer and payload name no expiry.
constexpr std::int64_t kDefaultLifetime = 3600;

using RefreshAnswer = Result<KorvanthAuthRefreshResult>;

// The refreshes running now, one per credential store (one per program outside the tests).
struct Flights {
  std::mutex mutex;
  std::map<const credential_store::Store*, std::shared_future<RefreshAnswer>> running;
};

Flights& flights() {
  // The process's, keyed by store: a rotating refresh token must not be spent twice, whoever asks.
  static Flights instance;
  return instance;
}

// Bytes of a JWT payload: URL-safe Base64 without padding; leftover bits at the end are dropped. None when a
// character is outside the alphabet.
std::optional<std::string> decode_payload(std::string_view payload) {
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : payload) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      value = 62;
    } else if (c == '/' || c == '_') {
      value = 63;
    } else if (c == '=') {
      continue;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  return out;
}

// The "exp" claim of a JWT, when its payload is a JSON object with an integer "exp" that fits 64 signed bits.
std::optional<std::int64_t> token_exp(std::string_view token) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_payload(payload);
  if (!bytes) return std::nullopt;
  auto claims = json_read::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  if (exp->is_number_unsigned()) {
    const auto value = exp->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (exp->is_number_integer()) return exp->get<std::int64_t>();
  return std::nullopt;
}

// One call of "/auth" with the stored refresh token, and the storing of its answer.
RefreshAnswer refresh_once(credential_store::Store& store, const Clock& now) {
  auto refresh_token = keychain::auth_get_refresh_token(store);
  if (!refresh_token) return fail(std::move(refresh_token.error()));
  if (!*refresh_token) return fail("No refresh token in keychain");

  auto url = product_api::address("/auth", true);
  if (!url) return fail(product_api::request_failed("Korvanth auth refresh", url.error()));
  json_read::ordered_json body = json_read::ordered_json::object();
  body["userRefreshToken"] = **refresh_token;
  // The refresh token travels in the body: the one call of the product web API without a bearer token.
  auto answer = product_api::send({.method = "POST", .url = std::move(*url), .json_body = json_read::compact(body)},
                                  std::nullopt);
  if (!answer) return fail(product_api::request_failed("Korvanth auth refresh", answer.error()));
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("Korvanth auth refresh failed", answer->status, text::to_utf8_lossy(answer->body)));
  }
  auto response = json_read::read_text<KorvanthAuthApiResponse>(answer->body);
  if (!response) return fail("Failed to parse Korvanth auth response: " + response.error());

  KorvanthAuthRefreshResult result;
  result.expires_at =
      access_token_expires_at(response->access_token, response->expires_in, response->expires_at, now());
  if (auto stored = keychain::auth_store_access_token(store, response->access_token, result.expires_at); !stored) {
    return fail(std::move(stored.error()));
  }
  auto rotated = keychain::auth_update_refresh_token_if_changed(store, response->refresh_token);
  if (!rotated) return fail(std::move(rotated.error()));
  result.access_token = response->access_token;
  result.organization_id = response->organization_id;
  result.refresh_token_rotated = *rotated;
  result.user = korvanth_user_to_user_info(response->user);
  result.plan = plan_from_auth(*response);
  return result;
}

// Runs the refresh for `store` with `lock` (of the flights) held and no refresh of it running; callers that come
// meanwhile wait for this one.
RefreshAnswer lead_refresh(std::unique_lock<std::mutex>& lock, credential_store::Store& store, const Clock& now) {
  std::promise<RefreshAnswer> promise;
  flights().running[&store] = promise.get_future().share();
  lock.unlock();
  RefreshAnswer answer = refresh_once(store, now);
  promise.set_value(answer);
  lock.lock();
  flights().running.erase(&store);
  return answer;
}

// The answer of the refresh of `store` that is running now, if there is one; `lock` is released while waiting.
std::optional<RefreshAnswer> join_running(std::unique_lock<std::mutex>& lock, const credential_store::Store& store) {
  auto it = flights().running.find(&store);
  if (it == flights().running.end()) return std::nullopt;
  std::shared_future<RefreshAnswer> running = it->second;
  lock.unlock();
  return running.get();
}

Result<std::string> token_of(const RefreshAnswer& answer) {
  if (!answer) return fail(answer.error());
  return answer->access_token;
}

// The stored access token while it has more than the margin left; none when it has to be refreshed.
Result<std::optional<std::string>> reusable_token(credential_store::Store& store, const Clock& now) {
  auto stored = keychain::auth_get_access_token(store);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored && (*stored)->expires_at > now() + kReuseMargin) return std::optional<std::string>((*stored)->token);
  return std::optional<std::string>();
}

}  // namespace

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Result<std::string> ensure_korvanth_access_token(credential_store::Store& store, const Clock& now) {
  auto reusable = reusable_token(store, now);
  if (!reusable) return fail(std::move(reusable.error()));
  if (*reusable) return std::move(**reusable);

  std::unique_lock lock(flights().mutex);
  if (auto joined = join_running(lock, store)) return token_of(*joined);
  // A refresh may have ended between the first look and the lock: look again before starting another.
  reusable = reusable_token(store, now);
  if (!reusable) return fail(std::move(reusable.error()));
  if (*reusable) return std::move(**reusable);
  return token_of(lead_refresh(lock, store, now));
}

Result<std::string> ensure_korvanth_access_token(AppState& state) {
  return ensure_korvanth_access_token(*state.credentials);
}

Result<KorvanthAuthRefreshResult> refresh_korvanth_access_token(credential_store::Store& store, const Clock& now) {
  std::unique_lock lock(flights().mutex);
  if (auto joined = join_running(lock, store)) return std::move(*joined);
  return lead_refresh(lock, store, now);
}

Result<KorvanthAuthRefreshResult> refresh_korvanth_access_token(AppState& state) {
  return refresh_korvanth_access_token(*state.credentials);
}

std::int64_t access_token_expires_at(std::string_view access_token, std::optional<std::int64_t> expires_in,
                                     std::optional<std::int64_t> expires_at, std::int64_t now) {
  if (expires_at) return *expires_at;
  if (expires_in) return now + *expires_in;
  if (auto exp = token_exp(access_token)) return *exp;
  return now + kDefaultLifetime;
}

UserInfo korvanth_user_to_user_info(const KorvanthAuthApiUser& user) {
  UserInfo info;
  if (user.email) {
    info.login = user.email->substr(0, user.email->find('@'));
  } else if (user.first_name) {
    info.login = *user.first_name;
  } else {
    std::string_view rest = user.id;
    for (int scalars = 0; scalars < 8 && !rest.empty(); ++scalars) {
      const std::size_t length = std::max<std::size_t>(text::utf8_sequence_length(rest), 1);
      info.login.append(rest.substr(0, length));
      rest.remove_prefix(std::min(length, rest.size()));
    }
  }
  // h = h * 31 + byte over the id's UTF-8 bytes, wrapping in 64 bits; the absolute value as unsigned.
  std::uint64_t h = 0;
  for (unsigned char byte : user.id) h = h * 31 + byte;
  const bool negative = static_cast<std::int64_t>(h) < 0;
  info.id = negative ? ~h + 1 : h;
  info.avatar_url = user.profile_picture_url.value_or("");
  if (user.first_name && user.last_name) {
    info.name = *user.first_name + " " + *user.last_name;
  } else if (user.first_name) {
    info.name = user.first_name;
  } else if (user.last_name) {
    info.name = user.last_name;
  }
  info.email = user.email;
  return info;
}

std::string plan_from_auth(const KorvanthAuthApiResponse& response) {
  if (response.plan == "pro") return "pro";
  const auto& metadata = response.user.metadata;
  if (metadata && metadata->is_object()) {
    auto plan = metadata->find("plan");
    if (plan != metadata->end() && plan->is_string() && plan->get_ref<const std::string&>() == "pro") return "pro";
  }
  return "hobby";
}

void register_commands(commands::Registry& registry) {
  // The page reads the profile and the plan; the access token itself stays in the backend.
  registry.add("refresh_korvanth_session", commands::body([](AppState& state) -> Result<commands::Value> {
                 auto refreshed = refresh_korvanth_access_token(state);
                 if (!refreshed) return fail(std::move(refreshed.error()));
                 auto answer = json_read::to_json(*refreshed);
                 answer.erase("accessToken");
                 return answer;
               }));
  // Where the page sends the user to sign in (and finds the legal pages): the product site of the API base, or
  // null when none is configured and the page offers the local mode instead.
  registry.add("account_service_url", commands::body([](AppState&) -> std::optional<std::string> {
                 std::string site = endpoints::korvanth_site_url();
                 if (text::is_blank(site)) return std::nullopt;
                 return site;
               }));
}

}  // namespace auth
