// The real Codex CLI for integration tests: the native binary of the pinned npm package in tests/agents
// (installed there with `npm ci`), run with a fresh agent home and HOME, and a loopback model server.
#pragma once
#include <filesystem>
#include <optional>

#include "support/fake_model_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace testkit {

// The native `codex` binary, or none when the test packages are not installed.
std::optional<std::filesystem::path> real_codex_binary();

// A fresh HOME and agent home whose config points at its own model server. Both lie in the build folder: under
// /tmp the CLI refuses to set up its sandbox helpers, and sandboxed commands then never run.
struct RealCodexHome {
  RealCodexHome();
  TempDir home;
  TempDir codex_home;
  FakeModelServer model;
  ScopedEnv env;
};

}  // namespace testkit
