#pragma once

// A relay between the session bus and the clients pointed at it, which can hold
// what the clients send, as a bus too busy to read them would: what the bus sends
// still arrives. When the bus goes, the clients' connections go with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "tests/support/Files.h"

namespace mpris_test {

namespace foundation = oxmere::platform::foundation;

class BusRelay {
 public:
  // `busAddress`: a "unix:path=" or "unix:abstract=" address, as dbus-daemon prints it.
  explicit BusRelay(const std::string& busAddress) : dir_("mpris-relay") {
    target_ = socketAddress(busAddress, targetLength_);
    path_ = (dir_.path() / "bus").string();
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::strncpy(own.sun_path, path_.c_str(), sizeof own.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      ADD_FAILURE() << "the relay cannot listen at " << path_;
    }
    int pipe[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe for the relay";
    wakeRead_.reset(pipe[0]);
    wakeWrite_.reset(pipe[1]);
    thread_ = std::thread([this] { run(); });
  }
  ~BusRelay() {
    wake('s');
    thread_.join();
  }
  BusRelay(const BusRelay&) = delete;
  BusRelay& operator=(const BusRelay&) = delete;

  // The address clients use to reach the bus through the relay.
  std::string address() const { return "unix:path=" + path_; }

  // From now on, what the clients send waits in the relay.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Sends on what waited, and everything after it.
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    wake('r');
  }
  // Whether `count` calls of `member` have been held within `seconds`.
  bool waitForHeldCalls(const std::string& member, int count, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      int found = 0;
      for (const auto& header : heldHeaders_) found += header.find(member + '\0') != std::string::npos;
      return found >= count;
    });
  }

 private:
  // One client's connection and its own connection to the bus.
  struct Link {
    foundation::UniqueFd client;
    foundation::UniqueFd bus;
    bool authenticated = false;  // past the client's "BEGIN" line
    std::string framing;         // the client's bytes since the last message boundary
    std::string held;            // the client's bytes not yet sent on
    void close() {
      client.reset();
      bus.reset();
    }
  };

  // 'r' to look again at what is held, 's' to stop.
  void wake(char why) { [[maybe_unused]] ssize_t n = foundation::writeSome(wakeWrite_.get(), &why, 1); }

  static sockaddr_un socketAddress(const std::string& address, socklen_t& length) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    auto value = [&](const std::string& key) -> std::string {
      auto at = address.find(key);
      if (at == std::string::npos) return {};
      auto end = address.find(',', at);
      return address.substr(at + key.size(),
                            end == std::string::npos ? std::string::npos : end - at - key.size());
    };
    std::string path = value("unix:path=");
    std::string abstract = value("unix:abstract=");
    if (!path.empty()) {
      std::strncpy(target.sun_path, path.c_str(), sizeof target.sun_path - 1);
      length = sizeof target;
    } else {
      std::memcpy(target.sun_path + 1, abstract.data(),
                  std::min(abstract.size(), sizeof target.sun_path - 1));
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    }
    return target;
  }

  static bool sendAll(const foundation::UniqueFd& socket, std::string_view bytes) {
    return foundation::sendAll(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
  }

  // Notes the headers of the messages completed by `bytes` while holding.
  void frame(Link& link, std::string_view bytes, bool holding) {
    link.framing.append(bytes);
    if (!link.authenticated) {
      auto begin = link.framing.find("BEGIN\r\n");
      if (begin == std::string::npos) return;
      link.framing.erase(0, begin + 7);
      link.authenticated = true;
    }
    for (;;) {
      if (link.framing.size() < 16) return;
      auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, link.framing.data() + at, 4);
        return link.framing[0] == 'B' ? __builtin_bswap32(v) : v;
      };
      const size_t fields = (u32(12) + 7) & ~size_t{7};
      const size_t total = 16 + fields + u32(4);
      if (link.framing.size() < total) return;
      if (holding) {
        std::lock_guard lock(mutex_);
        heldHeaders_.push_back(link.framing.substr(0, 16 + fields));
        changed_.notify_all();
      }
      link.framing.erase(0, total);
    }
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (auto& link : links_) {
        fds.push_back({link.client.get(), POLLIN, 0});
        fds.push_back({link.bus.get(), POLLIN, 0});
      }
      if (foundation::pollDescriptors(fds.data(), fds.size(), -1) < 0) return;
      bool holding;
      {
        std::lock_guard lock(mutex_);
        holding = holding_;
      }
      if (fds[0].revents) {
        char c;
        if (foundation::readSome(wakeRead_.get(), &c, 1) == 1 && c == 's') return;
      }
      for (size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
        if (!holding && !link.held.empty()) {
          if (!sendAll(link.bus, link.held)) link.close();
          link.held.clear();
        }
        char buffer[65536];
        if (link.client && fds[2 + 2 * i].revents) {
          ssize_t n = foundation::receiveSome(link.client.get(), buffer, sizeof buffer, 0);
          if (n <= 0) {
            link.close();
          } else {
            frame(link, {buffer, static_cast<size_t>(n)}, holding);
            if (holding) {
              link.held.append(buffer, static_cast<size_t>(n));
            } else if (!sendAll(link.bus, {buffer, static_cast<size_t>(n)})) {
              link.close();
            }
          }
        }
        if (link.bus && fds[3 + 2 * i].revents) {
          ssize_t n = foundation::receiveSome(link.bus.get(), buffer, sizeof buffer, 0);
          if (n <= 0 || !sendAll(link.client, {buffer, static_cast<size_t>(n)})) link.close();
        }
      }
      std::erase_if(links_, [](const Link& link) { return !link.client; });
      if (fds[1].revents & POLLIN) accept();  // after the links polled above
    }
  }

  void accept() {
    Link link;
    link.client.reset(foundation::acceptConnection(listener_.get(), SOCK_CLOEXEC));
    if (!link.client) return;
    link.bus.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto* target = reinterpret_cast<const sockaddr*>(&target_);
    if (foundation::connectSocket(link.bus.get(), target, targetLength_) != 0) return;
    links_.push_back(std::move(link));
  }

  testsupport::TemporaryDirectory dir_;
  std::string path_;
  sockaddr_un target_{};
  socklen_t targetLength_ = 0;
  foundation::UniqueFd listener_;
  foundation::UniqueFd wakeRead_;
  foundation::UniqueFd wakeWrite_;
  std::vector<Link> links_;  // relay thread only
  std::thread thread_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<std::string> heldHeaders_;
};

}  // namespace mpris_test
