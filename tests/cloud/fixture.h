// The cloud commands as the page reaches them: the program's registry behind the real bridge, an application
// state whose credential store is kept in memory, and a loopback stub of the product web API named by
// KORVANTH_API_URL.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/sidecar.h"
#include "cloud/auth.h"
#include "cloud/keychain.h"
#include "platform/credential_store.h"
#include "api/state.h"
#include "shell/lib.h"
#include "support/bridge_harness.h"
#include "support/scoped_env.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace cloud_test {

class CloudCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>(data_.path(), storage::WorkspaceMap{}, types::AppSettings{},
                                        types::AppKeys{}, store_);
    app_ = {state_, std::make_shared<event_sink::WebviewEventSink>()};
    commands::Registry registry = lib::build_registry();
    ASSERT_TRUE(registry.problems().empty());
    bridge_ = std::make_unique<testkit::BridgeHarness>(app_, std::move(registry));
  }
  void TearDown() override { bridge_.reset(); }

  bridge_client::HttpAnswer call(const std::string& command, const std::string& body = "") {
    return bridge_->call(command, body);
  }

  // A signed-in session whose access token is still good for an hour.
  void sign_in(const std::string& access_token = "access-1") {
    ASSERT_TRUE(keychain::auth_store_refresh_token(*store_, "refresh-1"));
    ASSERT_TRUE(keychain::auth_store_access_token(*store_, access_token, auth::unix_now() + 3600));
  }

  testkit::TempDir data_;
  std::shared_ptr<credential_store::MemoryStore> store_ = std::make_shared<credential_store::MemoryStore>();
  std::shared_ptr<AppState> state_;
  api::AppHandle app_;
  std::unique_ptr<testkit::BridgeHarness> bridge_;
  testkit::StubHttpServer api_;
  testkit::ScopedEnv env_{{"KORVANTH_API_URL", api_.url()}};
};

}  // namespace cloud_test
