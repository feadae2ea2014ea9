// What plain UDP carries over loopback, as the reference for QUIC throughput figures: one
// sender thread and one receiver thread, 1,452-byte datagrams (what a 1,500-byte MTU leaves
// for a QUIC packet), either batched with sendmmsg/recvmmsg or sent as UDP GSO super-
// datagrams and received with UDP GRO. Like a transport's flow control, the sender keeps at
// most 2 MiB beyond what the receiver has taken (a stall of 20 ms writes the gap off as lost),
// so the figure is what the path carries, not how fast a socket buffer overflows. Bounded in
// bytes and in time; the rate is what the receiver got, from its first to its last datagram.
// The rtt mode is the reference for dial and round-trip figures: two threads bounce a small
// datagram, each waiting in epoll_wait as an endpoint's worker does; median and p99 of the
// round trip. With work_us, each side is busy that long before it answers, as a side handling
// a handshake flight is, so the other side's thread sleeps meanwhile; the figure left is what
// the two hops and the two wake-ups cost. The threads run where the scheduler puts them
// (free), both on one CPU (same), or on two (apart): what a wake-up across CPUs costs here.
// Usage: bench-udp_wire mmsg|gso [MiB=1024] [seconds=10]
//        bench-udp_wire rtt [count=20000] [work_us=0] [free|same|apart]
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/process_cpu.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDatagram = 1452;
constexpr size_t kBatch = 64;                       // messages per sendmmsg / recvmmsg
constexpr size_t kGsoSegs = 65'000 / kDatagram;     // 44 segments: one super-datagram under 64 KiB
constexpr size_t kGroBuf = 65'536;
constexpr int kSockBuf = 8 << 20;                   // as the QUIC endpoint asks for
constexpr uint64_t kWindow = 2u << 20;              // bytes in flight at most

// What the receiver has taken so far, for the sender's window.
struct Progress {
  std::atomic<uint64_t> received{0};
  std::mutex mu;
  std::condition_variable cv;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSockBuf, sizeof kSockBuf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSockBuf, sizeof kSockBuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  return fd;
}

struct RecvStats {
  uint64_t bytes = 0, datagrams = 0;
  Clock::time_point first{}, last{};
};

void receive(int fd, bool gro, std::atomic<bool>& sender_done, RecvStats& st, Progress& pr) {
  if (gro) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) != 0) die("UDP_GRO");
  }
  timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Every slot starts at a cache line, as the endpoint's receive slots do: on some processors
  // (AMD EPYC here) the kernel's copy runs at a twentieth of its speed into a destination 1 to
  // 31 bytes past its source (modulo 4 KiB), which is not what the path carries.
  const size_t slot = gro ? kGroBuf : (kDatagram + 63) / 64 * 64;
  std::unique_ptr<uint8_t, decltype(&std::free)> area(
      static_cast<uint8_t*>(std::aligned_alloc(4096, (kBatch * slot + 4095) / 4096 * 4096)), &std::free);
  if (!area) die("receive buffer");
  uint8_t* const base = area.get();
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  alignas(cmsghdr) char cbuf[kBatch][CMSG_SPACE(sizeof(int))];
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {base + i * slot, slot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = cbuf[i];
      msgs[i].msg_hdr.msg_controllen = sizeof cbuf[i];
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (sender_done) return;  // 100 ms quiet after the sender stopped
        continue;
      }
      if (errno == EINTR) continue;
      die("recvmmsg");
    }
    const auto now = Clock::now();
    if (st.datagrams == 0) st.first = now;
    st.last = now;
    for (int i = 0; i < n; ++i) {
      size_t len = msgs[i].msg_len;
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int s;
          std::memcpy(&s, CMSG_DATA(c), sizeof s);
          seg = static_cast<size_t>(s);
        }
      }
      st.bytes += len;
      st.datagrams += seg ? (len + seg - 1) / seg : 1;
    }
    pr.received.store(st.bytes, std::memory_order_release);
    pr.cv.notify_one();
  }
}

struct SendStats {
  uint64_t bytes = 0;
  uint64_t calls = 0;
  uint64_t written_off = 0;  // bytes the window gave up waiting for
};

void send_all(int fd, bool gso, uint64_t total, double seconds, SendStats& st, Progress& pr) {
  const size_t per_msg = gso ? kGsoSegs * kDatagram : kDatagram;
  std::vector<uint8_t> payload(per_msg, 0x5a);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  alignas(cmsghdr) char cbuf[kBatch][CMSG_SPACE(sizeof(uint16_t))];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {payload.data(), per_msg};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (gso) {
      msgs[i].msg_hdr.msg_control = cbuf[i];
      msgs[i].msg_hdr.msg_controllen = sizeof cbuf[i];
      cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = kDatagram;
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
  }
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  // A GSO batch is fewer, larger messages: keep one call near 64 datagrams' worth either way.
  const size_t batch = gso ? 2 : kBatch;
  while (st.bytes < total && Clock::now() < deadline) {
    if (st.bytes - st.written_off > pr.received.load(std::memory_order_acquire) + kWindow) {
      std::unique_lock lk(pr.mu);
      const auto until = Clock::now() + std::chrono::milliseconds(20);
      while (st.bytes - st.written_off > pr.received.load(std::memory_order_acquire) + kWindow) {
        if (pr.cv.wait_until(lk, until) == std::cv_status::timeout) {
          st.written_off = st.bytes - pr.received.load(std::memory_order_acquire);
          break;
        }
      }
      continue;
    }
    int n = sendmmsg(fd, msgs, static_cast<unsigned>(batch), 0);
    if (n < 0) {
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
      die("sendmmsg");
    }
    st.bytes += uint64_t(n) * per_msg;
    ++st.calls;
  }
}

}  // namespace

// Waits in epoll_wait until fd is readable, then takes one datagram; false on failure.
bool wait_recv(int ep, int fd, uint8_t* buf, size_t len) {
  for (;;) {
    epoll_event ev{};
    int n = epoll_wait(ep, &ev, 1, 5000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t got = recv(fd, buf, len, MSG_DONTWAIT);
    if (got >= 0) return true;
    if (errno != EAGAIN) return false;
  }
}

int epoll_for(int fd) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll");
  return ep;
}

// Busy for `us`, as packet handling is: the thread stays on its CPU.
void busy_for(int us) {
  if (us <= 0) return;
  const auto end = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < end) {
  }
}

// Pins the calling thread to one CPU; false when that CPU is not ours to use.
bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The first two CPUs this process may use (-1 where there are fewer).
std::pair<int, int> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::pair<int, int> out{-1, -1};
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (out.first < 0) {
      out.first = c;
    } else {
      out.second = c;
      break;
    }
  }
  return out;
}

int round_trips(int count, int work_us, const std::string& placement) {
  int cpu_a = -1, cpu_b = -1;
  if (placement != "free") {
    auto [first, second] = two_cpus();
    if (placement == "same") {
      cpu_a = cpu_b = first;
    } else if (placement == "apart" && second >= 0) {
      cpu_a = first;
      cpu_b = second;
    } else {
      std::fprintf(stderr, "placement %s: needs free, same or apart (apart needs two CPUs)\n", placement.c_str());
      return 2;
    }
  }
  int a = udp_socket(), b = udp_socket();
  sockaddr_in aa{}, ba{};
  socklen_t l = sizeof aa;
  getsockname(a, reinterpret_cast<sockaddr*>(&aa), &l);
  l = sizeof ba;
  getsockname(b, reinterpret_cast<sockaddr*>(&ba), &l);
  if (connect(a, reinterpret_cast<sockaddr*>(&ba), sizeof ba) != 0 ||
      connect(b, reinterpret_cast<sockaddr*>(&aa), sizeof aa) != 0)
    die("connect");
  const int epa = epoll_for(a), epb = epoll_for(b);
  std::atomic<bool> failed{false};
  std::thread echo([&] {
    if (cpu_b >= 0 && !pin_to(cpu_b)) die("pin");
    uint8_t buf[64];
    for (int i = 0; i < count; ++i) {
      if (!wait_recv(epb, b, buf, sizeof buf)) {
        failed = true;
        return;
      }
      busy_for(work_us);
      if (send(b, buf, 64, 0) != 64) {
        failed = true;
        return;
      }
    }
  });
  if (cpu_a >= 0 && !pin_to(cpu_a)) die("pin");
  std::vector<double> us;
  us.reserve(count);
  uint8_t buf[64] = {};
  for (int i = 0; i < count && !failed; ++i) {
    busy_for(work_us);  // this side's turn; the echo thread sleeps meanwhile
    const auto t0 = Clock::now();
    if (send(a, buf, 64, 0) != 64 || !wait_recv(epa, a, buf, sizeof buf)) {
      failed = true;
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() - work_us);
  }
  echo.join();
  if (failed || us.empty()) {
    std::fprintf(stderr, "round trips failed\n");
    return 1;
  }
  std::sort(us.begin(), us.end());
  std::printf("udp round trip between two threads (%s), each side busy %d us before it answers, %d times: "
              "median %.1f us, p99 %.1f us beyond that work\n",
              placement.c_str(), work_us, count, us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "mmsg";
  if (mode == "rtt")
    return round_trips(argc > 2 ? std::atoi(argv[2]) : 20000, argc > 3 ? std::max(0, std::atoi(argv[3])) : 0,
                       argc > 4 ? argv[4] : "free");
  if (mode != "mmsg" && mode != "gso") {
    std::fprintf(stderr, "usage: %s mmsg|gso [MiB=1024] [seconds=10] | %s rtt [count=20000] [work_us=0] [free|same|apart]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const bool gso = mode == "gso";
  const uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
  int rx = udp_socket(), tx = udp_socket();
  sockaddr_in to{};
  socklen_t tolen = sizeof to;
  getsockname(rx, reinterpret_cast<sockaddr*>(&to), &tolen);
  if (connect(tx, reinterpret_cast<sockaddr*>(&to), tolen) != 0) die("connect");
  std::atomic<bool> sender_done{false};
  RecvStats rs;
  SendStats ss;
  Progress pr;
  std::thread r([&] { receive(rx, gso, sender_done, rs, pr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double cpu0 = qev::bench::cpu_us() / 1e6;
  send_all(tx, gso, total, seconds, ss, pr);
  sender_done = true;
  r.join();
  const double cpu = qev::bench::cpu_us() / 1e6 - cpu0;
  const double secs = std::chrono::duration<double>(rs.last - rs.first).count();
  if (rs.bytes == 0 || secs <= 0) {
    std::fprintf(stderr, "nothing received\n");
    return 1;
  }
  const double mib = double(rs.bytes) / (1 << 20);
  std::printf("udp-%s: received %llu of %llu bytes (%.2f %% lost) in %.3f s = %.1f MiB/s, %llu send calls, "
              "%.2f s CPU per GiB\n",
              mode.c_str(), (unsigned long long)rs.bytes, (unsigned long long)ss.bytes,
              100.0 * double(ss.bytes - std::min(ss.bytes, rs.bytes)) / double(ss.bytes), secs, mib / secs,
              (unsigned long long)ss.calls, cpu / (mib / 1024));
  return 0;
}
