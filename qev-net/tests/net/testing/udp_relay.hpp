#pragma once
// A loopback UDP relay between one client and one server, for tests of what a path does to
// datagrams: the client talks to `front`; the relay forwards through its own upstream socket
// to the server. It can drop every datagram for a while, delay them, and move its upstream
// socket to a new port (rebind), as a NAT does when its mapping changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qev::testsupport {

class UdpRelay {
 public:
  using Addr = asio::ip::udp::endpoint;
  using Clock = std::chrono::steady_clock;

  explicit UdpRelay(Addr server) : server_(server) {
    front_ = udp(0);
    up_ = udp(0);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(up_.load());
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  Addr front() const { return local_of(front_); }
  Addr upstream() const { return local_of(up_.load()); }
  // The largest datagram relayed each way (from the client, from the server), and the
  // largest that began with a long-header packet.
  size_t largest_up() const { return largest_[0]; }
  size_t largest_down() const { return largest_[1]; }
  size_t largest_long() const { return largest_long_; }
  // Datagrams dropped so far (both ways).
  size_t dropped() const { return dropped_; }
  void rebind() {
    int fresh = udp(0);
    int old = up_.exchange(fresh);
    std::lock_guard lk(mu_);
    retired_.push_back(old);  // closed by the relay thread, never while it polls it
  }
  // Every datagram either way is dropped for the next d.
  void drop_for(std::chrono::milliseconds d) {
    drop_until_ns_ = (Clock::now() + d).time_since_epoch().count();
  }
  // Each datagram leaves d after it came (order kept).
  void set_delay(std::chrono::milliseconds d) { delay_ns_ = std::chrono::nanoseconds(d).count(); }

 private:
  struct Held {
    int64_t at;
    int way;  // 0: to the server, 1: to the client
    std::vector<uint8_t> data;
  };
  static int udp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
  }
  static Addr local_of(int fd) {
    Addr u;
    socklen_t len = static_cast<socklen_t>(u.capacity());
    ::getsockname(fd, u.data(), &len);
    u.resize(len);
    return u;
  }
  static int64_t now() { return Clock::now().time_since_epoch().count(); }
  void forward(int way, const uint8_t* d, size_t n) {
    if (way == 0) {
      ::sendto(up_.load(), d, n, 0, server_.data(), static_cast<socklen_t>(server_.size()));
    } else if (client_len_ > 0) {
      ::sendto(front_, d, n, 0, reinterpret_cast<sockaddr*>(&client_), client_len_);
    }
  }
  void pass(int way, const uint8_t* d, size_t n) {
    note(way, d, n);
    if (now() < drop_until_ns_.load()) {
      ++dropped_;
      return;
    }
    if (delay_ns_.load() == 0 && held_.empty()) return forward(way, d, n);
    held_.push_back(Held{now() + delay_ns_.load(), way, std::vector<uint8_t>(d, d + n)});
  }
  void release_due() {
    while (!held_.empty() && held_.front().at <= now()) {
      forward(held_.front().way, held_.front().data.data(), held_.front().data.size());
      held_.pop_front();
    }
  }
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      {
        std::lock_guard lk(mu_);
        for (int fd : retired_) ::close(fd);
        retired_.clear();
      }
      release_due();
      int up = up_.load();
      pollfd pf[2] = {{front_, POLLIN, 0}, {up, POLLIN, 0}};
      const int wait_ms = held_.empty() ? 20 : 1;
      if (::poll(pf, 2, wait_ms) <= 0) continue;
      if (pf[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client_ = from;
          client_len_ = len;
          pass(0, buf.data(), static_cast<size_t>(n));
        }
      }
      if (pf[1].revents & POLLIN) {
        ssize_t n = ::recv(up, buf.data(), buf.size(), 0);
        if (n > 0) pass(1, buf.data(), static_cast<size_t>(n));
      }
    }
  }
  void note(int way, const uint8_t* d, size_t n) {
    largest_[way] = std::max(largest_[way].load(), n);
    if (d[0] & 0x80) largest_long_ = std::max(largest_long_.load(), n);
  }
  Addr server_;
  std::atomic<size_t> largest_[2] = {0, 0}, largest_long_{0}, dropped_{0};
  std::atomic<int64_t> drop_until_ns_{0}, delay_ns_{0};
  int front_;
  std::atomic<int> up_;
  std::mutex mu_;
  std::vector<int> retired_;
  std::deque<Held> held_;  // relay thread only
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qev::testsupport
