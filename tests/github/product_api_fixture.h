// The product web API for the GitHub tests: a loopback stub that KORVANTH_API_URL points at (its base ends in
// "/api", as the real one does), and the signed-in user's access token kept in memory, installed as the one token
// source while the fixture lives.
//
//   ProductApi api;
//   api.server.route("POST", "/api/git/pr", {.body = R"({"title":"t"})"});
//   github::generate_pull_request_content(api.token(), body);
#pragma once
#include <atomic>
#include <optional>
#include <string>

#include "core/result.h"
#include "github/product_api_calls.h"
#include "sync/product_api.h"
#include "support/scoped_env.h"
#include "support/stub_http_server.h"

namespace ghtest {

inline constexpr const char* kToken = "tok-5ecret-abc";

class ProductApi {
 public:
  ProductApi() : env_("KORVANTH_API_URL", server.url() + "/api") {
    previous_ = product_api::install_token_source([this](AppState&) { return token()(); });
  }
  ~ProductApi() { product_api::install_token_source(std::move(previous_)); }
  ProductApi(const ProductApi&) = delete;
  ProductApi& operator=(const ProductApi&) = delete;

  // The token source of the commands: kToken, or `token_error` when set. Counts the times it is asked.
  github::AccessToken token() {
    return [this]() -> Result<std::string> {
      ++token_requests;
      if (token_error) return fail(*token_error);
      return std::string(kToken);
    };
  }

  testkit::StubHttpServer server;
  std::optional<std::string> token_error;
  std::atomic<int> token_requests = 0;

 private:
  testkit::ScopedEnv env_;
  product_api::TokenSource previous_;
};

}  // namespace ghtest
