// A loopback stand-in for the model provider that the real Codex CLI calls during a turn: it answers
// `POST /v1/responses` with a server-sent-event stream taken from a queue of scripted replies, and
// writes the CLI's config so that the CLI talks to it (no retries, no sign-in).
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

class FakeModelServer {
 public:
  // One scripted reply: the stream events, and whether to keep the stream open afterwards (until the
  // client goes away or the server stops), as a turn that is still running.
  struct Reply {
    std::vector<nlohmann::json> events;
    bool keep_open = false;
  };

  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  // Queues the reply for the next model request; with an empty queue a request gets a short text reply.
  void add_reply(Reply reply);
  // The JSON bodies of the model requests received so far.
  std::vector<nlohmann::json> requests() const;

  // A finished assistant message.
  static Reply text_reply(const std::string& text);
  // A call of the CLI's command tool with `cmd`.
  static Reply command_call(const std::string& call_id, const std::string& cmd);
  // A message that starts streaming and never finishes.
  static Reply endless_reply();

  // Writes `config.toml` into `codex_home`, pointing the CLI at this server; `extra` holds further top-level
  // settings in TOML.
  void write_codex_config(const std::filesystem::path& codex_home, const std::string& extra = "") const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<nlohmann::json> requests_;
  std::vector<std::thread> connections_;
  int reply_counter_ = 0;
};

}  // namespace testkit
