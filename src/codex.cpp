/*
 * Relays requests, answers and stops to whichever agent backend a session holds, and starts the
 * backend an entry's settings name. spawn_workspace_session builds the AgentSession, and later
 * calls on it go through std::visit to the Codex or Claude handle. Answers travel back only to
 * Codex: for Claude, send_response reports success and does nothing.
 */
#include "codex.h"

#include <variant>

#include "backend/app_server.h"
#include "backend/claude_code.h"

namespace {

// Joins one lambda per backend into a single visitor; a variant alternative that no lambda accepts
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Result<nlohmann::json> AgentSession::send_request(const std::string& method, const nlohmann::json& params) const {
  return std::visit(
      Overloaded{[&](const Codex& codex) { return codex->send_request(method, params); },
                 [&](const Claude& claude) { return claude->send_request(method, params); }},
      backend);
}

Result<void> AgentSession::send_response(std::uint64_t id, const nlohmann::json& result) const {
  return std::visit(Overloaded{[&](const Codex& codex) { return codex->send_response(id, result); },
                               [](const Claude&) { return Result<void>(); }},  // nothing to answer
                    backend);
}

// For Claude this targets the turns in flight, and the session keeps its handle.
void AgentSession::kill() const {
  std::visit(Overloaded{[](const Codex& codex) { codex->kill(); },
                        [](const Claude& claude) { claude->kill_all_in_flight_turns(); }},
             backend);
}

namespace codex {

// default_bin, codex_home and the client version reach only Codex; Claude gets just the entry and
// the event sink.
Result<AgentSession> spawn_workspace_session(const types::WorkspaceEntry& entry,
                                             const std::optional<std::string>& default_bin,
                                             const std::optional<std::filesystem::path>& codex_home,
                                             const AgentHost& host) {
  switch (entry.settings.agent_provider) {
    case types::AgentProvider::Codex: {
      auto session = backend::app_server::spawn_workspace_session(entry, default_bin, host.client_version,
                                                                  host.events, codex_home);
      if (!session) return fail(session.error());
      return AgentSession{std::move(*session)};
    }
    case types::AgentProvider::Claude:
      return AgentSession{backend::claude_code::spawn_claude_session(entry, host.events)};
    case types::AgentProvider::Opencode:
      break;
  }
  return fail(std::string(kOpencodeUnavailable));
}

}  // namespace codex
