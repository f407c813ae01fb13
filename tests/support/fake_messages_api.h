// A loopback stand-in for the Anthropic Messages API (tests/support/fake_messages_api.mjs), and the environment
// that lets the real Claude agent SDK run offline against it: a fresh HOME and Claude config folder, the fake's
// address as ANTHROPIC_BASE_URL, and IS_SANDBOX=1 so that Claude Code bypasses permissions when tests run as root.
// A prompt holding "[hang]" gets a reply that never ends; one holding "[slow]" takes a second.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace process {
class Child;
}

namespace testkit {

class FakeMessagesApi {
 public:
  FakeMessagesApi();
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  int port() const { return port_; }
  // The requests received so far: {"method", "path", "apiKey", "body"}.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  std::shared_ptr<process::Child> child_;
  int port_ = 0;
};

// The fake, and this process's environment pointed at it (children inherit it) until the end of the scope.
struct OfflineClaude {
  OfflineClaude();
  FakeMessagesApi api;
  TempDir home;
  ScopedEnv env;
};

}  // namespace testkit
