// shell_bridge.h
// The loopback server between the web page and the backend: the embedded page's files, `POST /invoke/<command>`
// and the `/events` WebSocket (docs/bridge.md). It listens on the loopback addresses only (127.0.0.1, and [::1] at
// the same port, which "localhost" may name). Every command call and the event socket must present the per-start
// token, and the Host and Origin headers must name this server, so that neither another local user nor a web page
// open in a browser can drive the backend.
// The network runs on one thread of its own: calls are handed to the invoke handler, which answers later, from any
// thread, through the `Reply` it was given (or at once, for the few commands that only read memory).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace shell_bridge {

// One file of the built web page, compiled into the program. Text files are stored brotli-compressed and served
// as stored to every client that takes brotli (browsers do); any other client gets them decompressed.
struct Asset {
  std::string_view path;         // absolute URL path, e.g. "/index.html"
  std::string_view mime_type;    // Content-Type to serve it with
  std::string_view bytes;        // as stored: compressed when `encoding` names a coding
  std::string_view encoding{};   // "br", or empty for a file stored as it is
  std::string_view etag{};       // quoted entity tag of the file's content; empty for none
};

// The files of the web page embedded at build time (a generated source defines this).
std::span<const Asset> embedded_assets();

// The one-shot answer to a command call. It may be settled from any thread; only the first settlement counts, and
// copies share it. When the last copy goes without settling it, the call is answered with an error, so that no
// page request waits for ever.
class Reply {
 public:
  struct Slot;
  explicit Reply(std::shared_ptr<Slot> slot);
  Reply(const Reply&);
  Reply& operator=(const Reply&);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  // 200 with `json_text` as the body (the serialised result; "null" for a command without a value).
  void ok(std::string json_text);
  // 400 with the error text, exactly, as a plain-text body.
  void error(std::string text);

 private:
  std::shared_ptr<Slot> slot_;
};

// Called on the network thread for every authorised `POST /invoke/<command>`, with the command name as sent and
// the request body (empty when none was sent). It must hand the work elsewhere and return at once; only a call
// that reads memory without waiting may be answered before it returns.
using InvokeHandler = std::function<void(std::string command, std::string body, Reply reply)>;

struct Options {
  // 0 asks the system for a port free on both loopback addresses: a new origin at every start, which no other
  // program can have served before.
  std::uint16_t port = 0;
  std::string token;  // 64 lower-case hex characters; see new_token()
  std::span<const Asset> assets;
  InvokeHandler on_invoke;
  // A page whose event queue grows past this bound is disconnected.
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  // Events of this name carry a stream's output (a terminal's): the payload's members before "data" name the
  // stream. A page's queue holds at most `max_queued_stream_bytes` of one stream's frames; past that the
  // stream's oldest frames not yet sent are dropped, and the page is told by a "<name>-skipped" event whose payload
  // names the stream, right before the stream's next frame. No other event is ever dropped or moved.
  std::string stream_event = "terminal-output";
  std::size_t max_queued_stream_bytes = std::size_t{64} << 10;
  // A page that connects with `acks=1` in its query tells, in a text message holding a decimal count, how many
  // event frames it has received in all; it sends one at least whenever 16 Ki UTF-16 units arrived since its last.
  // Such a page has at most this many bytes of frames written to it and not yet acknowledged; the rest waits in
  // its queue, where a stream's stale output can still be dropped instead of sitting in the sockets' buffers.
  // A window of at least 64 KiB can never stall: however the text is made up, it holds more than 16 Ki units
  // (a unit is at most 3 bytes, a frame's header at most 10 and an event frame at least 25 units).
  std::size_t ack_window_bytes = std::size_t{64} << 10;
  std::size_t max_request_body = std::size_t{64} << 20;
  // Open connections at most. At the limit a connection that has sent nothing for a second since it connected is
  // closed to make room for a new one; one that has been served never is (its next call may be on its way), and
  // answers given while callers are turned away close their connection so that the places turn over. Without room a new
  // connection's request is answered 503 with Retry-After and the connection closed (up to as many again at once;
  // beyond that new connections wait, unaccepted, until one ends).
  std::size_t max_connections = 256;
  // Listening sockets handed over by the program this one replaced (a restart), used instead of binding anew so
  // that the port is never free; the server owns them from here on. One that does not listen on a loopback
  // address at `port` (any port when 0) is closed and the port bound as usual.
  std::vector<int> listening_sockets;
  // Whether to listen on [::1] too. Off only for a server that nobody reaches by name.
  bool loopback_ipv6 = true;
  // An origin the page may show in a frame (its Content-Security-Policy's frame-src); empty for none.
  std::string frame_origin;
};

// Appends one event's payload, as JSON text, to `out`.
using WritePayload = std::function<void(std::string& out)>;

// One WebSocket frame as the server sends it (never masked): the header, then the payload, in `bytes` from
// `begin` on. An event frame is written in place (see Server::publish), so its header goes in front of a payload
// whose length was not known when it was begun; `begin` skips the room that header did not need. The same frame
// serves every page, so an event is encoded once however many pages read it.
struct Frame {
  std::string bytes;
  std::size_t begin = 0;
  // For a stream's output (Options::stream_event): the payload's text before its "data" member, which names the
  // stream; empty for every other frame.
  std::string stream;
  std::string_view view() const { return std::string_view(bytes).substr(begin); }
  std::size_t size() const { return bytes.size() - begin; }
};

// The text frame of {"event": <event>, "payload": <what write_payload appends>}; `stream_event` names the events
// whose frames carry their stream (see Options).
std::shared_ptr<const Frame> encode_event(std::string_view event, const WritePayload& write_payload,
                                          std::string_view stream_event);

// One page's frames not yet sent, in order. A stream's frames beyond `stream_bytes` are thinned from the oldest,
// and the oldest frame of the stream left is preceded by a "<stream event>-skipped" frame (one per gap). Frames
// already taken (on their way to the page) are never touched. Not thread-safe: its owner locks.
class FrameQueue {
 public:
  FrameQueue(std::size_t stream_bytes, std::string stream_event);
  // Appends one frame, first dropping what it makes stale of its stream.
  void push(std::shared_ptr<const Frame> frame);
  // Takes frames from the front into `out` while they fit `limit` bytes (always at least one when any waits).
  void take(std::size_t limit, std::vector<std::shared_ptr<const Frame>>& out);
  void clear();
  bool empty() const { return frames_.empty(); }
  // Bytes of the frames waiting.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Waiting {
    std::shared_ptr<const Frame> frame;
    std::shared_ptr<const Frame> notice;  // a "skipped" frame that goes out right before it
  };
  struct Stream {
    std::deque<std::list<Waiting>::iterator> frames;  // its frames still waiting, oldest first
    std::size_t bytes = 0;
  };

  std::size_t stream_bytes_;
  std::string notice_event_;
  std::list<Waiting> frames_;
  std::size_t bytes_ = 0;
  std::map<std::string, Stream, std::less<>> streams_;
};

class Server {
 public:
  // Binds 127.0.0.1:port and starts the network thread.
  static Result<std::unique_ptr<Server>> start(Options options);
  ~Server();  // stops the network thread; calls still being answered are dropped
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // The listening sockets' descriptors, to hand over to the program that replaces this one.
  std::vector<int> listening_sockets() const;
  // The address of the page with the token in its fragment: http://127.0.0.1:PORT/#token=<hex>.
  std::string page_url() const;

  // Sends {"event": <event>, "payload": <payload_json>} to every connected page. Never blocks on the network:
  // the frame is queued per connection, and a connection whose queue is over its bound is closed.
  void publish(std::string_view event, std::string_view payload_json);
  // The same, with the payload's JSON text appended by `write_payload` straight into the frame that goes out,
  // so that a large payload (terminal output) is written once, with no copy of its own.
  void publish(std::string_view event, const WritePayload& write_payload);

  // Number of event sockets currently connected.
  std::size_t event_clients() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes from the system's generator as 64 lower-case hex characters.
Result<std::string> new_token();

// Whether `text` has the form of a token: 64 lower-case hex characters.
bool is_token(std::string_view text);

// Whether an Accept-Encoding header value accepts `coding` ("br"): named, or "*", with a weight above zero.
bool accepts_encoding(std::string_view header, std::string_view coding);

// The decompressed bytes of a brotli stream, or the reason it could not be read.
Result<std::string> brotli_decompress(std::string_view compressed);

// How long a browser may keep a file of the page: the build's content-named files under /assets/ for a year
// without asking, everything else (index.html names the current ones) only after checking its entity tag.
std::string_view cache_policy(std::string_view path);

// A port number from text ("0" to "65535").
Result<std::uint16_t> parse_port(std::string_view text);

}  // namespace shell_bridge
