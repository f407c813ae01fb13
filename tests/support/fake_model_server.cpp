/*
 * Serves scripted model answers over plain HTTP on a loopback port, as streams of server-sent
 * events. One thread accepts connections and gives each a thread of its own, where serve() reads a
 * single request, records it and sends the next queued reply. The queue, the recorded requests and
 * the list of threads are used under mutex_ while the server runs. A pipe that is never written to
 * tells all threads to stop, by the closing of its write end.
 */
#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace testkit {

namespace {

using nlohmann::json;

// send() may take only part of the bytes, so it is repeated on the rest. MSG_NOSIGNAL turns a
// client that hung up into a false result, where SIGPIPE would end the test program.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Reads one HTTP request: the head, then a body by Content-Length or chunked encoding.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buffer[65536];
  // False at the end of the stream or on an error; the request is then given up as incomplete.
  auto fill = [&] {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  head = data.substr(0, end);
  // The last read may have brought the start of the body along with the head; those bytes stay in
  // data.
  data.erase(0, end + 4);
  // Header names may come in any case, so they are searched in a lower-case copy, while head keeps
  // the original for the check of the request line.
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("content-length:"); at != std::string::npos) {
    // 15 is the length of "content-length:"; stoul skips the space after it and stops at the end
    // of the number.
    std::size_t length = std::stoul(lower.substr(at + 15));
    while (data.size() < length) {
      if (!fill()) return false;
    }
    body = data.substr(0, length);
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    while (true) {
      std::size_t line_end;
      while ((line_end = data.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      std::size_t size = std::stoul(data.substr(0, line_end), nullptr, 16);
      // A chunk is its size in hex, CRLF, the data and another CRLF. For "5\r\nhello\r\n" line_end
      // is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there; the 5 from index 3 are kept and all 10
      // are removed.
      while (data.size() < line_end + 2 + size + 2) {
        if (!fill()) return false;
      }
      body.append(data, line_end + 2, size);
      data.erase(0, line_end + 2 + size + 2);
      // The chunk of size 0 ends the body.
      if (size == 0) break;
    }
  }
  return true;
}

// The event's name repeats its "type", so an event without one throws. dump() escapes newlines
// inside strings, which keeps the JSON on the single data line; the blank line ends the event.
std::string sse(const json& event) {
  return fmt::format("event: {}\ndata: {}\n\n", event.at("type").get<std::string>(), event.dump());
}

// The closing event of a finished reply, with fixed token counts that add up: 10 in and 5 out make
// 15.
json completed(const std::string& id) {
  return {{"type", "response.completed"},
          {"response",
           {{"id", id},
            {"usage",
             {{"input_tokens", 10},
              {"input_tokens_details", {{"cached_tokens", 0}}},
              {"output_tokens", 5},
              {"output_tokens_details", {{"reasoning_tokens", 0}}},
              {"total_tokens", 15}}}}}};
}

}  // namespace

FakeModelServer::FakeModelServer() {
  const auto listener = listen_on_loopback("fake model server");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // The destructor does not run if this throws, so the listening socket is closed here by hand.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("fake model server: ") + std::strerror(errno));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeModelServer::~FakeModelServer() {
  ::close(stop_pipe_[1]);  // wakes the acceptor and every open stream
  // Once the acceptor has ended, connections_ can no longer grow and is walked without the lock.
  // The descriptors are closed last because the threads poll them until they finish.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(stop_pipe_[0]);
  ::close(listen_fd_);
}

void FakeModelServer::accept_loop() {
  while (true) {
    // Waits without limit on both the listener and the stop pipe; a bare accept could not be woken
    // by the destructor.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The new thread may reach serve() at once and wait there for this lock, which is held just
    // until the thread is in the list.
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeModelServer::serve(int fd) {
  std::string head, body;
  if (!read_request(fd, head, body)) return;
  if (!head.starts_with("POST /v1/responses ")) {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    // With exceptions turned off, a body that is not JSON is stored as a discarded value; an
    // exception leaving this thread would end the program. The request is recorded before anything
    // is sent, so a client that has its answer also finds its request in requests().
    requests_.push_back(json::parse(body, nullptr, false));
    // Replies are used up in the order they were added, one for each request; when none is left
    // the answer is a plain "ok".
    if (replies_.empty()) {
      reply = text_reply("ok");
    } else {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  std::string stream;
  for (const auto& event : reply.events) stream += sse(event);
  if (!reply.keep_open) {
    send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             stream.size(), stream));
    return;
  }
  // No Content-Length here: the client cannot tell that the reply is over until the connection
  // closes, so the stream looks unfinished while it is held.
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + stream);
  // Hold the stream until the client hangs up or the server stops.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    if (fds[1].revents) return;
    char scratch[4096];
    // What the client still sends is read and dropped, or poll would report it again at once; 0 or
    // less means it hung up or failed.
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return;
  }
}

void FakeModelServer::add_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// Returns a copy made under the lock, since connection threads may append meanwhile.
std::vector<json> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Builds the events in the order of a streamed answer: the item is first added with empty content,
// the whole text comes as a single delta, and the finished item repeats it in full.
// endless_reply() relies on this order.
FakeModelServer::Reply FakeModelServer::text_reply(const std::string& text) {
  const json message_item = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}};
  json done_item = message_item;
  done_item["content"] = json::array({{{"type", "output_text"}, {"text", text}}});
  json added_item = message_item;
  added_item["content"] = json::array();
  return {{
      {{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
      {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added_item}},
      {{"type", "response.output_text.delta"},
       {"item_id", "msg_1"},
       {"output_index", 0},
       {"content_index", 0},
       {"delta", text}},
      {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done_item}},
      completed("resp_1"),
  }};
}

// "arguments" is a string that itself holds JSON, hence the inner dump(): the command ls becomes
// {"cmd":"ls"} as text. The model's turn ends with the call, and call_id is what the client's next
// request names when it returns the output.
FakeModelServer::Reply FakeModelServer::command_call(const std::string& call_id, const std::string& cmd) {
  const json item = {{"type", "function_call"},
                     {"id", "fc_" + call_id},
                     {"call_id", call_id},
                     {"name", "exec_command"},
                     {"arguments", json{{"cmd", cmd}}.dump()}};
  return {{
      {{"type", "response.created"}, {"response", {{"id", "resp_call"}}}},
      {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}},
      {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
      completed("resp_call"),
  }};
}

FakeModelServer::Reply FakeModelServer::endless_reply() {
  Reply reply = text_reply("still thinking");
  // Drops the last two of the five events, the finished item and the completion; keep_open then
  // makes serve() hold the connection.
  reply.events.resize(3);  // created, item added, one delta: never done
  reply.keep_open = true;
  return reply;
}

void FakeModelServer::write_codex_config(const std::filesystem::path& codex_home, const std::string& extra) const {
  // fmt fills the two brace pairs with extra and the port, so a literal brace added to this text
  // must be doubled. extra stands before the first table header, where plain keys still belong to
  // the top level. No retries are allowed, as each repeated request would use up another queued
  // reply.
  write_file(codex_home / "config.toml", fmt::format(R"(model = "fake-model"
model_provider = "fake"
{}

[model_providers.fake]
name = "Fake"
base_url = "http://127.0.0.1:{}/v1"
wire_api = "responses"
requires_openai_auth = false
request_max_retries = 0
stream_max_retries = 0

# Nothing that reaches past loopback.
[features]
plugins = false
remote_plugin = false
apps = false
in_app_updates = false
)",
                                                     extra, port_));
}

}  // namespace testkit
