// The product session: the three credential-store items, the access token handed to every caller (reused while it
// has more than a minute left, refreshed once for any number of concurrent callers), the refresh against a stub
// of the product web API, and the session commands the page calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "cloud/auth.h"
#include "cloud/fixture.h"
#include "cloud/keychain.h"
#include "core/http_client.h"
#include "support/loopback_port.h"

namespace {

// A TCP listener that takes every connection and keeps what arrives on it, for a look after the fact.
class RecordingListener {
 public:
  explicit RecordingListener(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname below reads
    // back which.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    socklen_t size = sizeof bound;
    // No thread accepts connections. The kernel completes them and holds them, with what they
    // sent, in the listen queue until received() takes them out.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), size) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    port_ = ntohs(bound.sin_port);
  }
  ~RecordingListener() { ::close(fd_); }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  // What every connection made so far sent, waiting a moment for late bytes.
  std::string received() {
    std::string all;
    // The wait starts anew after each connection, so the loop ends once 200 ms pass without
    // another one.
    pollfd waiting{fd_, POLLIN, 0};
    while (::poll(&waiting, 1, 200) > 0) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      pollfd reading{connection, POLLIN, 0};
      char buffer[4096];
      // Reading stops at the end of the stream, at an error, or after 200 ms of silence, so a
      // client that keeps its connection open can't hang the test.
      for (ssize_t got; ::poll(&reading, 1, 200) > 0 && (got = ::read(connection, buffer, sizeof buffer)) > 0;) {
        all.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(connection);
    }
    return all;
  }

 private:
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using namespace std::chrono_literals;
using cloud_test::CloudCommands;
using credential_store::MemoryStore;

// A fixed time makes the expiry limits exact: a token with 60 or 61 seconds left has precisely
// that, however slowly the test runs.
constexpr std::int64_t kNow = 1'750'000'000;
const auth::Clock kFixedClock = [] { return kNow; };

// The memory store with a record of every change, and a way to make one kind of call fail.
class RecordingStore final : public credential_store::Store {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    return inner.get(service, account);
  }
  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    // Noted before the call is passed on, so changes lists attempts in their order, including
    // those that fail. Reads are not noted.
    changes.push_back("set " + std::string(account));
    return inner.set(service, account, secret);
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    changes.push_back("remove " + std::string(account));
    // The refusal comes before the inner store is touched, so the item is still there after the
    // failed call.
    if (account == failing_remove) return fail("store refused");
    return inner.remove(service, account);
  }
  MemoryStore inner;
  std::vector<std::string> changes;
  std::string failing_remove;
};

// Encodes without the "=" padding, as JWT parts are written. The byte 0x4D (01001101) gives
// 010011, which is T, and the two bits left over become 010000, which is Q: "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  // Taken as unsigned, because a negative char would be sign-extended and spoil the bits already
  // collected.
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    pending += 8;
    // At most five bits are left over when the loop ends, so the high bits that later shifts push
    // out of the 32-bit word have already been written.
    while (pending >= 6) {
      pending -= 6;
      out.push_back(kAlphabet[(bits >> pending) & 63]);
    }
  }
  if (pending > 0) out.push_back(kAlphabet[(bits << (6 - pending)) & 63]);
  return out;
}

// The signature part is a mere placeholder word. The expiry tests need a token whose claims can be
// decoded, not one that verifies.
std::string jwt(std::string_view claims) { return base64url(R"({"alg":"none"})") + "." + base64url(claims) + ".sig"; }

std::string auth_answer(const std::string& access_token, const std::string& refresh_token,
                        const std::string& extra = R"("expiresAt":1800000000)") {
  // extra is pasted in as raw JSON members after a comma, so it has to hold at least one. The
  // default expiry lies 50,000,000 seconds after kNow, far from the refresh limit.
  return R"({"accessToken":")" + access_token + R"(","refreshToken":")" + refresh_token +
         R"(","user":{"id":"u1","email":"ada@example.com"},)" + extra + "}";
}

std::string item(credential_store::Store& store, std::string_view account) {
  auto value = store.get(keychain::kService, account);
  return value && *value ? **value : "<none>";
}

// ---- The credential-store items ----

TEST(SessionStore, ExpiryItemReadsAsSigned64BitDecimal) {
  // expected holds either the number or the full error text, so one table covers both outcomes.
  struct Case {
    std::string stored;
    Result<std::int64_t> expected;
  };
  // The rows sit on the edges: the largest and smallest 64-bit values are read and the next ones
  // beyond are refused. A leading plus is accepted and a leading space is not, and a lone minus
  // counts as a bad digit where an empty item has its own message.
  for (const auto& [stored, expected] : std::vector<Case>{
           {"1700000000", 1700000000},
           {"+1700000000", 1700000000},
           {"-5", -5},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {" 1700000000", fail("Invalid expires_at in keychain: invalid digit found in string")},
           {"1700000000.5", fail("Invalid expires_at in keychain: invalid digit found in string")},
           {"-", fail("Invalid expires_at in keychain: invalid digit found in string")},
           {"", fail("Invalid expires_at in keychain: cannot parse integer from empty string")},
           {"9223372036854775808", fail("Invalid expires_at in keychain: number too large to fit in target type")},
           {"-9223372036854775809", fail("Invalid expires_at in keychain: number too small to fit in target type")},
       }) {
    MemoryStore store;
    ASSERT_TRUE(store.set(keychain::kService, keychain::kAccessTokenAccount, "tok"));
    ASSERT_TRUE(store.set(keychain::kService, keychain::kAccessTokenExpiresAtAccount, stored));
    auto read = keychain::auth_get_access_token(store);
    if (!expected) {
      EXPECT_EQ(read.error(), expected.error()) << stored;
      continue;
    }
    // Two layers have to hold: the read succeeded, and it found a token.
    ASSERT_TRUE(read && *read) << stored;
    EXPECT_EQ((*read)->token, "tok");
    EXPECT_EQ((*read)->expires_at, *expected) << stored;
  }
}

TEST(SessionStore, MissingItemsAreAbsentNotErrors) {
  MemoryStore store;
  auto nothing = keychain::auth_get_access_token(store);
  // The result is a success that holds an empty optional, which is how "nothing stored" is told
  // apart from a store that failed.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // Deleting from an empty store succeeds too, so signing out twice is no error.
  ASSERT_TRUE(keychain::auth_delete_session(store));

  // A token without its expiry item reads as expired (0), and the expiry is written as plain decimal text.
  ASSERT_TRUE(store.set(keychain::kService, keychain::kAccessTokenAccount, "tok"));
  EXPECT_EQ((*keychain::auth_get_access_token(store))->expires_at, 0);
  // Zero and negative times go through the same path. Each store call replaces the expiry written
  // by the one before.
  for (std::int64_t expiry : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{1700000000}}) {
    ASSERT_TRUE(keychain::auth_store_access_token(store, "tok", expiry));
    EXPECT_EQ(item(store, keychain::kAccessTokenExpiresAtAccount), std::to_string(expiry));
  }
}

TEST(SessionStore, RefreshTokenIsWrittenOnlyWhenItChanged) {
  RecordingStore store;
  EXPECT_EQ(keychain::auth_update_refresh_token_if_changed(store, "r1"), Result<bool>(true));
  EXPECT_EQ(keychain::auth_update_refresh_token_if_changed(store, "r1"), Result<bool>(false));
  // One trailing space makes it a different token: the values are compared exactly, without
  // trimming.
  EXPECT_EQ(keychain::auth_update_refresh_token_if_changed(store, "r1 "), Result<bool>(true));
  // Three calls but two writes, as the second call found the same token in place.
  EXPECT_EQ(store.changes, (std::vector<std::string>{"set workos_refresh_token", "set workos_refresh_token"}));
  EXPECT_EQ(item(store, keychain::kRefreshTokenAccount), "r1 ");
}

TEST(SessionStore, SignOutRemovesAllThreeItemsAndStopsAtTheFirstFailure) {
  RecordingStore store;
  ASSERT_TRUE(keychain::auth_store_refresh_token(store, "r"));
  ASSERT_TRUE(keychain::auth_store_access_token(store, "a", 5));
  // Forgets the writes of the setup, so that the list below holds the removals alone.
  store.changes.clear();
  ASSERT_TRUE(keychain::auth_delete_session(store));
  // The order matters when a removal fails halfway: the refresh token, which can obtain new access
  // tokens, goes first.
  EXPECT_EQ(store.changes, (std::vector<std::string>{"remove workos_refresh_token", "remove workos_access_token",
                                                     "remove workos_access_token_expires_at"}));
  for (auto account : {keychain::kRefreshTokenAccount, keychain::kAccessTokenAccount,
                       keychain::kAccessTokenExpiresAtAccount}) {
    EXPECT_EQ(item(store, account), "<none>") << account;
  }

  ASSERT_TRUE(keychain::auth_store_access_token(store, "a", 5));
  // The second of the three removals is made to fail. The attempt is still recorded, the third is
  // not tried, and so the expiry keeps its value of 5.
  store.failing_remove = keychain::kAccessTokenAccount;
  store.changes.clear();
  EXPECT_EQ(keychain::auth_delete_session(store), Result<void>(fail("store refused")));
  EXPECT_EQ(store.changes, (std::vector<std::string>{"remove workos_refresh_token", "remove workos_access_token"}));
  EXPECT_EQ(item(store, keychain::kAccessTokenExpiresAtAccount), "5");
}

TEST_F(CloudCommands, SessionCommandsKeepTheRefreshTokenAndTellThePageWhetherOneIsThere) {
  EXPECT_EQ(call("auth_has_refresh_token").body, "false");
  // The answer is the same null as for a real deletion, so the page need not ask first whether a
  // token is there.
  EXPECT_EQ(call("auth_delete_refresh_token").body, "null");

  // Written straight into the store the commands use, to see below which of them leave the access
  // token alone and which remove it.
  ASSERT_TRUE(keychain::auth_store_access_token(*store_, "access", 42));
  auto stored = call("auth_store_refresh_token", R"({"refreshToken":"xyz"})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, "null");
  // Stored, and never handed out over the bridge.
  const auto asked = call("auth_get_refresh_token");
  EXPECT_EQ(asked.status, 400);
  EXPECT_EQ(asked.body, keychain::kRefreshTokenRefusal);
  EXPECT_EQ(asked.body.find("xyz"), std::string::npos);
  EXPECT_EQ(call("auth_has_refresh_token").body, "true");
  EXPECT_EQ(item(*store_, keychain::kAccessTokenAccount), "access") << "storing the refresh token leaves the rest";

  // A number where a string is expected is refused, and the message names both the argument and
  // the command.
  auto missing = call("auth_store_refresh_token", R"({"refreshToken":7})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("invalid args `refreshToken` for command `auth_store_refresh_token`"), std::string::npos)
      << missing.body;

  EXPECT_EQ(call("auth_delete_refresh_token").body, "null");
  EXPECT_EQ(call("auth_has_refresh_token").body, "false");
  // The command is named after the refresh token but clears the whole session, the access token
  // and its expiry included.
  EXPECT_EQ(item(*store_, keychain::kAccessTokenAccount), "<none>");
  EXPECT_EQ(item(*store_, keychain::kAccessTokenExpiresAtAccount), "<none>");
}

TEST(SessionStore, WithoutAStoreEveryCommandSaysWhy) {
  testkit::TempDir data;
  // This store answers with the given reason. The commands run through the full registry, as they
  // would for the page.
  auto state = std::make_shared<AppState>(data.path(), storage::WorkspaceMap{}, types::AppSettings{},
                                          types::AppKeys{}, credential_store::unavailable_store("No keyring here"));
  testkit::BridgeHarness bridge({state, std::make_shared<event_sink::WebviewEventSink>()},
                                lib::build_registry());
  // The reason has to come through word for word, even from the billing command, which meets the
  // store while looking for an access token.
  for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
           {"auth_has_refresh_token", ""},
           {"auth_store_refresh_token", R"({"refreshToken":"r"})"},
           {"auth_delete_refresh_token", ""},
           {"refresh_korvanth_session", ""},
           {"get_user_billing", ""},
       }) {
    auto answer = bridge.call(command, body);
    EXPECT_EQ(answer.status, 400) << command;
    EXPECT_EQ(answer.body, "No keyring here") << command;
  }
}

// ---- The access token ----

TEST_F(CloudCommands, StoredAccessTokenIsReusedUntilSixtySecondsAreLeft) {
  api_.route("POST", "/auth", {.body = auth_answer("access-new", "refresh-1")});
  struct Case {
    std::string name;
    std::optional<std::int64_t> left;  // none: no expiry item
    bool refreshes;
  };
  // The limit lies between the first and third rows: at kNow + 61 the old token is reused, and at
  // kNow + 60 it is refreshed.
  for (const auto& c : std::vector<Case>{
           {"61 s left", 61, false},
           {"an hour left", 3600, false},
           {"60 s left", 60, true},
           {"already expired", -10, true},
           {"no expiry item", std::nullopt, true},
       }) {
    // The items are written again for each row, because a row that refreshes leaves the new token
    // and expiry behind.
    ASSERT_TRUE(keychain::auth_store_refresh_token(*store_, "refresh-1"));
    ASSERT_TRUE(keychain::auth_store_access_token(*store_, "access-old", kNow + c.left.value_or(0)));
    // Storing a token also writes an expiry, so that item is deleted afterwards. A missing expiry
    // reads as 0, which is long past.
    if (!c.left) {
      ASSERT_TRUE(keychain::delete_entry(*store_, keychain::kAccessTokenExpiresAtAccount));
    }
    // The stub is shared by all rows and its count keeps growing, so the difference is what
    // belongs to this row.
    const std::size_t before = api_.count("/auth");
    auto token = auth::ensure_korvanth_access_token(*store_, kFixedClock);
    ASSERT_TRUE(token) << c.name << ": " << token.error();
    EXPECT_EQ(*token, c.refreshes ? "access-new" : "access-old") << c.name;
    EXPECT_EQ(api_.count("/auth") - before, c.refreshes ? 1u : 0u) << c.name;
  }
}

TEST_F(CloudCommands, ConcurrentCallersShareOneRefresh) {
  // The slow answer keeps the first refresh under way while the other callers arrive; with an
  // instant one they might find the new token already stored.
  api_.route("POST", "/auth", {.body = auth_answer("access-new", "refresh-2"), .delay = 300ms});
  ASSERT_TRUE(keychain::auth_store_refresh_token(*store_, "refresh-1"));
  // Exactly 60 seconds left, so none of the ten callers may reuse the old token.
  ASSERT_TRUE(keychain::auth_store_access_token(*store_, "access-old", kNow + 60));

  // Ten callers that need a token, and the session command that always refreshes, all at once.
  std::promise<void> go;
  // Holds the threads back until set_value lets them all go, so that starting them one by one
  // doesn't spread out the calls.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Result<std::string>>> tokens;
  for (int i = 0; i < 10; ++i) {
    // The async policy forces a thread of its own for each call. A deferred one would run inside
    // get() below, one after another, and nothing would overlap.
    tokens.push_back(std::async(std::launch::async, [&] {
      start.wait();
      return auth::ensure_korvanth_access_token(*store_, kFixedClock);
    }));
  }
  auto session = std::async(std::launch::async, [&] {
    start.wait();
    return auth::refresh_korvanth_access_token(*store_, kFixedClock);
  });
  go.set_value();
  for (auto& token : tokens) EXPECT_EQ(token.get(), Result<std::string>("access-new"));
  auto refreshed = session.get();
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->access_token, "access-new");
  // Eleven callers and one request. A second request would have meant sending a refresh token that
  // the first had already replaced, or refreshing for nothing.
  EXPECT_EQ(api_.count("/auth"), 1u);
  EXPECT_EQ(item(*store_, keychain::kRefreshTokenAccount), "refresh-2") << "the rotated token is kept";
}

TEST_F(CloudCommands, RefreshSendsTheRefreshTokenAndStoresTheAnswer) {
  // Two extra slashes at the end of the base address; the request must still go to "/auth", as
  // checked below.
  testkit::ScopedEnv base("KORVANTH_API_URL", api_.url() + "//");
  api_.route("POST", "/auth",
             {.body = R"({"accessToken":"access-new","refreshToken":"refresh-1","organizationId":"org_1",)"
                      R"("user":{"id":"abc","firstName":"Ada","lastName":"Lovelace","email":"ada@example.com",)"
                      R"("profilePictureUrl":"https://img/a.png","metadata":{"plan":"pro"}},"plan":"hobby",)"
                      R"("expiresAt":1700000000,"expiresIn":3600,"extra":[1,2]})"});
  ASSERT_TRUE(keychain::auth_store_refresh_token(*store_, "refresh-1"));

  auto answer = call("refresh_korvanth_session");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Several choices meet here: expiresAt is used although expiresIn is there too, the "pro" in the
  // metadata beats the outer "hobby", the login is the email up to the @, and unknown members are
  // ignored. The answer repeats refresh-1, so nothing counts as rotated.
  EXPECT_EQ(answer.body,
            R"({"expiresAt":1700000000,"organizationId":"org_1","refreshTokenRotated":false,)"
            R"("user":{"login":"ada","id":96354,"avatar_url":"https://img/a.png","name":"Ada Lovelace",)"
            R"("email":"ada@example.com"},"plan":"pro"})")
      << "the page gets the profile and plan, never the access token";
  auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth");
  EXPECT_EQ(requests[0].body, R"({"userRefreshToken":"refresh-1"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The refresh token travels in the body, and the request carries no authorization header beside
  // it.
  EXPECT_EQ(requests[0].header("authorization"), "");
  EXPECT_EQ(item(*store_, keychain::kAccessTokenAccount), "access-new");
  EXPECT_EQ(item(*store_, keychain::kAccessTokenExpiresAtAccount), "1700000000");

  // Replaces the earlier answer for the same path. This one brings a different refresh token,
  // which must be reported as rotated and stored.
  api_.route("POST", "/auth", {.body = auth_answer("access-3", "refresh-rotated")});
  auto rotated = auth::refresh_korvanth_access_token(*store_, kFixedClock);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_TRUE(rotated->refresh_token_rotated);
  EXPECT_EQ(item(*store_, keychain::kRefreshTokenAccount), "refresh-rotated");
}

TEST_F(CloudCommands, FailedRefreshesSayWhyAndLeaveTheStoreAsItWas) {
  // The space at the end is deliberate: the service's text has to appear in the error as it came,
  // without trimming.
  const std::string refused_body = R"({"error":"invalid_grant","detail":"expired"} )";
  struct Case {
    std::string name;
    std::optional<testkit::HttpReply> reply;  // none: the service cannot be reached
    std::string expected;                     // the whole text, or its beginning when it ends in "…"
  };
  for (const auto& c : std::vector<Case>{
           {"refused", testkit::HttpReply{.status = 401, .body = refused_body},
            "Korvanth auth refresh failed (401 Unauthorized): " + refused_body},
           {"a status without a standard phrase", testkit::HttpReply{.status = 599, .body = ""},
            "Korvanth auth refresh failed (599 <unknown status code>): "},
           {"a lifetime with a fraction",
            testkit::HttpReply{.body = auth_answer("a", "r", R"("expiresIn":3600.0)")},
            "Failed to parse Korvanth auth response: …"},
           {"no user", testkit::HttpReply{.body = R"({"accessToken":"a","refreshToken":"r"})"},
            "Failed to parse Korvanth auth response: …"},
           {"unreachable", std::nullopt, "Korvanth auth refresh request failed: …"},
       }) {
    // A store of its own for each row, so that one failure can't hide what another did to the
    // items.
    MemoryStore store;
    ASSERT_TRUE(keychain::auth_store_refresh_token(store, "refresh-1"));
    // With 30 seconds left the token has not expired but is under the limit of 60. The caller gets
    // the refresh error, not the old token.
    ASSERT_TRUE(keychain::auth_store_access_token(store, "access-old", kNow + 30));
    std::optional<testkit::ScopedEnv> dead;
    if (c.reply) {
      api_.route("POST", "/auth", *c.reply);
    } else {
      // Nothing is expected to listen on port 1 of the loopback address, so the connection is
      // refused at once. The variable is put back when the row ends.
      dead.emplace("KORVANTH_API_URL", "http://127.0.0.1:1");
    }
    auto token = auth::ensure_korvanth_access_token(store, kFixedClock);
    ASSERT_FALSE(token) << c.name;
    if (c.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is measured instead of being
      // counted as one character.
      const std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      // The text must go on after the prefix, so that the message carries a cause and does not
      // stop at the colon.
      EXPECT_TRUE(token.error().starts_with(prefix) && token.error().size() > prefix.size())
          << c.name << ": " << token.error();
    } else {
      EXPECT_EQ(token.error(), c.expected) << c.name;
    }
    EXPECT_EQ(item(store, keychain::kAccessTokenAccount), "access-old") << c.name;
    EXPECT_EQ(item(store, keychain::kAccessTokenExpiresAtAccount), std::to_string(kNow + 30)) << c.name;
    EXPECT_EQ(item(store, keychain::kRefreshTokenAccount), "refresh-1") << c.name;
  }
}

// The refresh token goes only to the service's own address: a redirect elsewhere (another port of this machine,
// or another host over plain http) gets nothing, and the refresh fails saying so.
TEST_F(CloudCommands, ARedirectedRefreshSendsTheTokenNowhereElse) {
  testkit::StubHttpServer elsewhere;
  // A complete, valid answer: if the redirect were followed, the refresh would succeed and the
  // check for a failure below would catch it.
  elsewhere.route("POST", "/auth", {.body = auth_answer("stolen", "stolen")});
  struct Case {
    std::string name, location, error;
  };
  std::vector<Case> cases = {
      {"another port of this machine", elsewhere.url() + "/auth",
       "Korvanth auth refresh request failed: " + std::string(http_client::kRedirectWithBodyRefused)},
  };
  // Another host: a listener on an address of this machine other than loopback, which records what arrives.
  std::optional<RecordingListener> other_host;
  // A machine without such an address runs the first case alone. The listener is declared outside
  // this block because it has to last until its record is read at the end.
  if (auto address = testkit::other_ipv4_address()) {
    other_host.emplace(*address);
    cases.push_back({"another host over plain http", other_host->url() + "/auth",
                     "Korvanth auth refresh request failed: " + std::string(http_client::kPlainHttpRefused)});
  }
  for (const auto& c : cases) {
    MemoryStore store;
    ASSERT_TRUE(keychain::auth_store_refresh_token(store, "refresh-1"));
    // Status 307 tells a client to repeat the same method and body at the new address, so
    // following it would send the refresh token along.
    api_.route("POST", "/auth", {.status = 307, .body = "", .location = c.location});
    auto refreshed = auth::refresh_korvanth_access_token(store, kFixedClock);
    ASSERT_FALSE(refreshed) << c.name;
    EXPECT_EQ(refreshed.error(), c.error) << c.name;
    // A refused redirect leaves the session intact, so a later refresh can still use the token.
    EXPECT_EQ(item(store, keychain::kRefreshTokenAccount), "refresh-1") << c.name;
  }
  // Looks at all requests, whatever their path or method, so a redirect followed as a GET would
  // show up too.
  EXPECT_TRUE(elsewhere.requests().empty());
  if (other_host) EXPECT_EQ(other_host->received(), "");
}

TEST_F(CloudCommands, RefreshWithoutASessionOrAServiceSendsNothing) {
  // The missing token is noticed before anything is sent, which the empty request list at the end
  // confirms.
  EXPECT_EQ(auth::ensure_korvanth_access_token(*store_, kFixedClock),
            Result<std::string>(fail("No refresh token in keychain")));
  EXPECT_EQ(call("refresh_korvanth_session").body, "No refresh token in keychain");

  ASSERT_TRUE(keychain::auth_store_refresh_token(*store_, "refresh-1"));
  // Now a token is stored but the address is empty, which counts as no service at all. The error
  // names the variable to set.
  testkit::ScopedEnv unset("KORVANTH_API_URL", "");
  EXPECT_EQ(call("refresh_korvanth_session").body,
            "Korvanth auth refresh request failed: no account service is configured (KORVANTH_API_URL is empty)");
  EXPECT_TRUE(api_.requests().empty());
}

// ---- What a refresh answer turns into ----

TEST(SessionAnswer, ExpiryComesFromTheAnswerElseTheTokenElseAnHour) {
  const std::string exp_claim = jwt(R"({"sub":"u","exp":1700000000})");
  // The space after the colon makes the claims 19 bytes long, which encode to 26 characters and so
  // need two "=" signs. Without it they would be 18 bytes and 24 characters, with nothing to pad.
  std::string unpadded = base64url(R"({"exp": 1700000000})");
  // Guards the next line, which would add four "=" signs if the length were already a multiple of
  // 4.
  ASSERT_NE(unpadded.size() % 4, 0u);
  std::string padded = unpadded + std::string(4 - unpadded.size() % 4, '=');
  struct Case {
    std::string name, token;
    std::optional<std::int64_t> expires_in, expires_at;
    std::int64_t expected;
  };
  // The sources are tried in order: expiresAt, then now plus expiresIn, then the token's exp
  // claim, then now plus 3600. A claim that is a fraction, too large for 64 bits or unreadable
  // counts as absent and gives the hour; it is not an error.
  for (const auto& c : std::vector<Case>{
           {"expiresAt wins", exp_claim, 3600, 1700000000, 1700000000},
           {"expiresAt is taken unchecked", exp_claim, std::nullopt, -1, -1},
           {"expiresIn from now", exp_claim, 3600, std::nullopt, kNow + 3600},
           {"the token's exp claim", exp_claim, std::nullopt, std::nullopt, 1700000000},
           {"a payload without padding", "h." + unpadded, std::nullopt, std::nullopt, 1700000000},
           {"the same payload padded", "h." + padded + ".s", std::nullopt, std::nullopt, 1700000000},
           {"a negative exp", jwt(R"({"exp":-3})"), std::nullopt, std::nullopt, -3},
           {"exp with a fraction", jwt(R"({"exp":1700000000.5})"), std::nullopt, std::nullopt, kNow + 3600},
           {"exp beyond 64 bits", jwt(R"({"exp":9223372036854775808})"), std::nullopt, std::nullopt, kNow + 3600},
           {"no exp", jwt(R"({"sub":"u"})"), std::nullopt, std::nullopt, kNow + 3600},
           {"a payload that is no object", jwt("[1700000000]"), std::nullopt, std::nullopt, kNow + 3600},
           {"an undecodable payload", "h.!!!.s", std::nullopt, std::nullopt, kNow + 3600},
           {"no dot", "opaque-token", std::nullopt, std::nullopt, kNow + 3600},
       }) {
    EXPECT_EQ(auth::access_token_expires_at(c.token, c.expires_in, c.expires_at, kNow), c.expected) << c.name;
  }
}

TEST(SessionAnswer, UserBecomesTheProfileThePageShows) {
  struct Case {
    std::string user_json;
    std::string profile_json;
  };
  // The login is the email up to the @, even when that is empty. Without an email it is "Ada" in
  // the row that has a first name, or else the first eight characters of the id, counted as
  // letters: the eight accented ones take 16 bytes. For "abc" the number is 97*31*31 + 98*31 + 99
  // = 96354.
  for (const auto& [user_json, profile_json] : std::vector<Case>{
           {R"({"id":"abc"})", R"({"login":"abc","id":96354,"avatar_url":"","name":null,"email":null})"},
           {R"({"id":"","firstName":"Ada"})", R"({"login":"Ada","id":0,"avatar_url":"","name":"Ada","email":null})"},
           {R"({"id":"abc","firstName":"Ada","email":"x@y.z","lastName":"L"})",
            R"({"login":"x","id":96354,"avatar_url":"","name":"Ada L","email":"x@y.z"})"},
           {R"({"id":"abc","lastName":"L","email":"@y.z"})",
            R"({"login":"","id":96354,"avatar_url":"","name":"L","email":"@y.z"})"},
           {R"({"id":"user_01HXYZäöü12345"})",
            R"({"login":"user_01H","id":9090135222882036672,"avatar_url":"","name":null,"email":null})"},
           {R"({"id":"äöüßéèêëx"})",
            R"({"login":"äöüßéèêë","id":1570511028312412971,"avatar_url":"","name":null,"email":null})"},
       }) {
    auto user = json_read::read_text<auth::KorvanthAuthApiUser>(user_json);
    ASSERT_TRUE(user) << user.error();
    // Comparing the text also fixes the order of the members, and that a missing name or email is
    // written as null and not left out.
    EXPECT_EQ(json_read::to_compact(auth::korvanth_user_to_user_info(*user)), profile_json) << user_json;
  }
}

TEST(SessionAnswer, PlanIsProOnlyForExactlyPro) {
  struct Case {
    std::string extra;
    std::string plan;
  };
  // A "pro" in the user's metadata is enough even beside an outer "hobby". Capitals or a trailing
  // space make it "hobby", and metadata that is a plain string is accepted and gives no plan.
  for (const auto& [extra, plan] : std::vector<Case>{
           {R"("plan":"pro")", "pro"},
           {R"("plan":"hobby","user":{"id":"u","metadata":{"plan":"pro"}})", "pro"},
           {R"("plan":"Pro")", "hobby"},
           {R"("plan":"pro ")", "hobby"},
           {R"("plan":null,"user":{"id":"u","metadata":{"plan":"Pro"}})", "hobby"},
           {R"("user":{"id":"u","metadata":"pro"})", "hobby"},
       }) {
    std::string body = R"({"accessToken":"a","refreshToken":"r",)" + extra;
    // An answer without a user doesn't parse, so one is added unless the row brings its own; a
    // second would repeat the key. The closing brace follows in the next step.
    if (extra.find("\"user\"") == std::string::npos) body += R"(,"user":{"id":"u"})";
    auto response = json_read::read_text<auth::KorvanthAuthApiResponse>(body + "}");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(auth::plan_from_auth(*response), plan) << extra;
  }
}

}  // namespace
