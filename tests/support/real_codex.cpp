/*
 * Finds the native CLI binary for this machine's architecture and prepares a home whose config
 * points at the fake model server.
 */
#include "support/real_codex.h"

#include "support/paths.h"

#include <sys/utsname.h>

namespace testkit {

std::optional<std::filesystem::path> real_codex_binary() {
  utsname machine{};
  ::uname(&machine);
  const std::string arch = machine.machine;
  // Any architecture other than aarch64 gets the x64 names; where that package is missing, the
  // file check below gives none.
  const std::string package = arch == "aarch64" ? "codex-linux-arm64" : "codex-linux-x64";
  const std::string triple = arch == "aarch64" ? "aarch64-unknown-linux-musl" : "x86_64-unknown-linux-musl";
  std::filesystem::path binary = testkit::source_dir() / "tests/agents/node_modules/@openai" /
                                 package / "vendor" / triple / "bin/codex";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(binary, ec)) return std::nullopt;
  return binary;
}

RealCodexHome::RealCodexHome()
    : home(testkit::binary_dir() / "test-homes"), codex_home(testkit::binary_dir() / "test-homes") {
  // `env` is the last member, so it is destroyed first and the variables are restored before the
  // folders go.
  env.set("HOME", home.path().string());
  env.set("CODEX_HOME", codex_home.path().string());
  model.write_codex_config(codex_home.path());
}

}  // namespace testkit
