/*
 * Exercises the local socket through which a second start of the program hands a URL to the
 * instance already running. Most tests start a Listener on a path in a temporary folder, send to
 * it with send_url or over a bare connection, and look at what reached the Inbox. The listener
 * calls the inbox from outside the test's own flow, so delivery is waited for rather than assumed.
 * Around that exchange the tests pin down file modes, ownership of the path, accepted URLs and
 * where the socket lives by default.
 */
#include "platform/instance_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// Collects the URLs a listener hands over.
struct Inbox {
  // Guards urls, which the handler fills while the test may be waiting on it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> urls;

  // The function keeps a pointer to this Inbox, so the Inbox has to outlive the listener. The
  // tests declare it first, which makes it the last of the two to be destroyed.
  instance_socket::UrlHandler handler() {
    return [this](std::string url) {
      std::lock_guard lock(mutex);
      urls.push_back(std::move(url));
      changed.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // Gives up after 5 s and returns whatever has arrived, so a URL that never comes shows as a
    // failed comparison instead of a hang.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return urls.size() >= count; });
    return urls;
  }
};

// A connection to the socket, as any client's.
int connect_raw(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Cuts a path too long for sun_path and still ends it with a zero byte.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Sends raw bytes to the socket and answers the reply, as a misbehaving client would.
std::string send_raw(const std::filesystem::path& path, const std::string& bytes) {
  // After sending, the write side is shut down so the listener sees the end of input, which
  // matters when bytes is empty or lacks a line feed. The reply is then gathered until the
  // listener closes the connection.
  const int fd = connect_raw(path);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[256];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

mode_t mode_of(const std::filesystem::path& path) {
  // lstat describes a symbolic link itself rather than its target, and the mask drops the file
  // type, leaving permission bits such as 0600.
  struct stat info{};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

}  // namespace

TEST(InstanceSocket, HandsOneUrlToTheRunningInstance) {
  testkit::TempDir dir;
  // The run folder does not exist yet, so start has to create it, with access for the owner alone.
  const auto path = dir / "run" / "instance.sock";
  Inbox inbox;
  auto listener = instance_socket::Listener::start(path, inbox.handler());
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  ASSERT_TRUE(instance_socket::send_url(path, "korvanth://auth/callback?code=x"));
  EXPECT_EQ(inbox.wait_for(1), std::vector<std::string>{"korvanth://auth/callback?code=x"});

  // Ending the listener removes its socket file, which is why a later send reports that nothing is
  // running.
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(instance_socket::send_url(path, "korvanth://x").error(), "Korvanth is not running.");
}

TEST(InstanceSocket, RefusesWhatIsNotOurSchemeWithoutPassingItOn) {
  testkit::TempDir dir;
  const auto path = dir / "instance.sock";
  Inbox inbox;
  auto listener = instance_socket::Listener::start(path, inbox.handler());
  ASSERT_TRUE(listener) << listener.error();

  EXPECT_FALSE(instance_socket::send_url(path, "file:///etc/passwd"));
  // The bare connection goes around send_url, so this reply shows that the listener checks the URL
  // itself.
  EXPECT_EQ(send_raw(path, "file:///etc/passwd\n"), "error: Not a korvanth: URL.\n");
  EXPECT_EQ(send_raw(path, "korvanth://" + std::string(instance_socket::kMaxUrlBytes, 'a') + "\n"),
            "error: Not a korvanth: URL.\n");
  EXPECT_EQ(send_raw(path, ""), "error: Not a korvanth: URL.\n");
  // The listener still serves after the bad clients.
  ASSERT_TRUE(instance_socket::send_url(path, "korvanth://ok"));
  // Comparing the whole list, not just its last entry, also shows that none of the refused texts
  // reached the handler.
  EXPECT_EQ(inbox.wait_for(1), std::vector<std::string>{"korvanth://ok"});
}

// Peers that connect and send nothing, or a byte now and then, hold up no other peer, and are closed once their
// time is up.
TEST(InstanceSocket, IdlePeersHoldUpNoOtherPeer) {
  testkit::TempDir dir;
  const auto path = dir / "instance.sock";
  Inbox inbox;
  auto listener = instance_socket::Listener::start(path, inbox.handler());
  ASSERT_TRUE(listener) << listener.error();
  const int idle = connect_raw(path), trickling = connect_raw(path);
  std::atomic<bool> trickle = true;
  // Sends a byte every 100 ms and never a line feed, so the request stays unfinished while the
  // connection keeps showing activity.
  std::thread trickler([&] {
    while (trickle) {
      ::send(trickling, "k", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Lets both slow connections reach the listener before the good one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(instance_socket::send_url(path, "korvanth://auth/callback?code=y"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(inbox.wait_for(1), std::vector<std::string>{"korvanth://auth/callback?code=y"});
  // The trickling peer gets no more time than the idle one: both are closed within the peer's time.
  char buffer[256];
  // Bounds the wait for the idle peer's close: on a timeout recv gives -1, which the check for 0
  // below tells apart from an orderly close.
  timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ssize_t got = 0;
  // Skips any reply sent before the close; only the value that ends the loop matters.
  while ((got = ::recv(idle, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the idle peer was not closed";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Writing to a connection the other end has closed fails. MSG_NOSIGNAL turns that into -1 where
  // SIGPIPE would otherwise end the test program.
  EXPECT_EQ(::send(trickling, "k", 1, MSG_NOSIGNAL), -1) << "the trickling peer was still being read";
  // The thread has to be finished before its descriptor is closed, or it could write to a number
  // already reused.
  trickle = false;
  trickler.join();
  ::close(idle);
  ::close(trickling);
}

TEST(InstanceSocket, OneLiveInstanceOwnsThePathAndAStaleSocketIsReplaced) {
  testkit::TempDir dir;
  const auto path = dir / "instance.sock";
  Inbox inbox;
  {
    // A socket file left behind by an instance that ended without cleaning up.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates the socket file, and closing the descriptor does not delete it. The file is
    // left with nobody listening, so a connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto first = instance_socket::Listener::start(path, inbox.handler());
  ASSERT_TRUE(first) << first.error();
  auto second = instance_socket::Listener::start(path, inbox.handler());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another Korvanth instance is already running.");
  // The refused second start must leave the first one's socket file in place, so a URL still gets
  // through.
  ASSERT_TRUE(instance_socket::send_url(path, "korvanth://still-first"));
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST(InstanceSocket, KeepsItsFolderToItsOwner) {
  testkit::TempDir dir;
  const auto folder = dir / "shared";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  Inbox inbox;
  {
    // The inner block ends this listener before the folder changes hands.
    auto listener = instance_socket::Listener::start(folder / "instance.sock", inbox.handler());
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(mode_of(folder), 0700u);  // closed before the socket appears
  }
  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // Root can write to the folder whoever owns it, so the refusal has to come from a check of the
  // owner, not from a failed file operation.
  auto refused = instance_socket::Listener::start(folder / "instance.sock", inbox.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsafe instance socket folder: " + folder.string());
}

TEST(InstanceSocket, RecognisesOwnUrls) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The scheme matches in either case, but something must follow it. A line feed is refused
  // because requests on the socket end at one, and the last case is too long by the length of its
  // prefix.
  for (const auto& [url, ok] : std::vector<Case>{
           {"korvanth://auth/callback?code=x", true},
           {"KORVANTH://github-app/callback", true},
           {"korvanth:", false},
           {"https://korvanth.example", false},
           {"korvanth://a\nb", false},
           {"korvanth://" + std::string(instance_socket::kMaxUrlBytes, 'a'), false},
       }) {
    EXPECT_EQ(instance_socket::is_app_url(url), ok) << url;
  }
}

TEST(InstanceSocket, PathFollowsTheRuntimeFolder) {
  testkit::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(instance_socket::default_path("/data"), "/run/user/1000/korvanth/instance.sock");
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  // Without a runtime folder the socket sits directly in the given folder, with no korvanth
  // subfolder.
  EXPECT_EQ(instance_socket::default_path("/data"), "/data/instance.sock");
}
