// Batched UDP I/O: recvmmsg (with GRO) into the endpoint's scratch buffers, sendmsg with
// UDP GSO or sendmmsg, and a backlog while the socket's buffer is full.
#include "net/quic/core.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "proto/diag.hpp"

namespace qev::net::quic::detail {

namespace {

// Errors a receive can report that say nothing about the socket itself.
bool transient_recv_error(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH ||
         e == ENETUNREACH || e == ENOMEM || e == ENOBUFS || e == ETIMEDOUT;
}

// Send errors that mean the socket is gone (the rest concern one destination or packet).
bool socket_broken(int e) {
  return e == EBADF || e == ENOTSOCK || e == EFAULT || e == EPIPE || e == ENOTCONN || e == ESHUTDOWN ||
         e == EDESTADDRREQ || e == EOPNOTSUPP;
}

// Whether the socket's descriptor still is the socket bound to its address.
bool is_socket_of(Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s.sock->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (len != s.local.size()) return false;
  return std::memcmp(&ss, s.local.data(), len) == 0;
}

}  // namespace

void EndpointCore::socket_failed(size_t i, const std::string& why) {
  auto& s = socks[i];
  if (s.failed) return;
  s.failed = true;
  diag::line("QUIC socket " + socket_text(s.local) + " failed: " + why);
  s.backlog.clear();
  s.blocked.clear();
  if (s.sock) {
    // Our descriptor may no longer be a socket (or ours): leave it to its new owner.
    std::error_code ec;
    s.sock->cancel(ec);
    if (!is_socket_of(s)) (void)s.sock->release(ec);
    s.sock->close(ec);
    s.sock.reset();
  }
  // Connections are closed from a fresh turn of the strand: this may run inside one of their
  // write loops.
  post([self = shared_from_this(), i, text = "socket error: " + why] {
    std::vector<std::shared_ptr<ConnCore>> on_it;
    for (auto& c : self->conns)
      if (c->sock_idx == i) on_it.push_back(c);
    for (auto& c : on_it) {
      c->enter_closed(CloseInfo{CloseInfo::Kind::LocalError, 0, Bytes(text.begin(), text.end())});
      c->destroy();
    }
  });
}

size_t loopback_udp_payload(const UdpAddr& remote) {
  if (!remote.address().is_loopback()) return 0;
  const bool v6 = remote.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // A connected socket knows its route's MTU; nothing is sent.
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool ok = ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0 &&
                  ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  const int headers = (v6 ? 40 : 20) + 8;
  return ok && mtu > headers ? static_cast<size_t>(mtu - headers) : 0;
}

// The kernel switches its UDP encapsulation branch on (patching its own code on every CPU, a
// millisecond or more on a virtual machine) when the first socket of a family asks for GRO, and
// off when the last one closes. So a socket asks for GRO only once it receives more than a
// batch at a time (a bulk transfer, where GRO pays); a process that only dials and answers
// never pays the switch. Once on, an unbound socket with GRO on, kept for the process's life,
// holds the branch, so endpoints opened and closed in turn (tests, a rebind) do not pay it again.
void hold_gro_socket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  if (setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0) ::close(fd);  // no UDP GRO: no branch to hold
}

void keep_gro_branch_on(bool v6) {
  static std::once_flag held[2];
  std::call_once(held[v6 ? 1 : 0], hold_gro_socket, v6 ? AF_INET6 : AF_INET);
}

Result<Socket> open_socket(Strand& strand, const UdpAddr& addr) {
  Socket s;
  std::error_code ec;
  s.sock.emplace(strand);
  s.sock->open(addr.protocol(), ec);
  auto fail = [&](const char* what) {
    return std::unexpected(err(Error::Kind::Other, std::string(what) + " " + socket_text(addr) + ": " + ec.message()));
  };
  if (ec) return fail("open socket for");
  if (addr.address().is_v6()) s.sock->set_option(asio::ip::v6_only(true), ec);
  if (ec) return fail("set IPV6_V6ONLY on");
  int fd = s.sock->native_handle();
  int sz = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  int one = 1;
  // Don't fragment, and no kernel path-MTU state either: path-MTU discovery probes with
  // packets that must arrive whole or not at all.
  if (addr.address().is_v6()) {
    int pmtu = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
    setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &one, sizeof one);
  } else {
    int pmtu = IP_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  s.sock->bind(addr, ec);
  if (ec) return fail("bind");
  s.sock->non_blocking(true, ec);
  s.local = s.sock->local_endpoint(ec);
  if (ec) return fail("read the address of");
  return s;
}

void EndpointCore::start_read(size_t i) {
  if (!sock_open(i) || dead) return;
  socks[i].sock->async_wait(asio::ip::udp::socket::wait_read,
                            asio::bind_executor(*strand, [self = shared_from_this(), i](const std::error_code& ec) {
                              // A readable event can be queued behind the endpoint's own
                              // close of the socket: nothing is left to read then.
                              if (self->dead || !self->sock_open(i)) return;
                              if (ec) {
                                if (ec != asio::error::operation_aborted && !self->closed)
                                  self->socket_failed(i, ec.message());
                                return;
                              }
                              self->on_readable(i);
                            }));
}

void EndpointCore::on_readable(size_t i) {
  int fd = socks[i].sock->native_handle();
  // Not zero-filled: the kernel writes what is read.
  if (!rxbufs) rxbufs.reset(new (std::align_val_t(kRecvAlign)) uint8_t[kRecvBatch * kRecvSlotSize]);
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  sockaddr_storage addrs[kRecvBatch];
  alignas(cmsghdr) char cbufs[kRecvBatch][CMSG_SPACE(sizeof(int))];
  for (int round = 0; round < 8; ++round) {
    for (size_t k = 0; k < kRecvBatch; ++k) {
      iovs[k] = iovec{rxbufs.get() + k * kRecvSlotSize, kRecvSlotSize};
      std::memset(&msgs[k], 0, sizeof msgs[k]);
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = &addrs[k];
      msgs[k].msg_hdr.msg_namelen = sizeof addrs[k];
      msgs[k].msg_hdr.msg_control = cbufs[k];
      msgs[k].msg_hdr.msg_controllen = sizeof cbufs[k];
    }
    int n = recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0 && !transient_recv_error(errno)) {
      socket_failed(i, std::strerror(errno));
      return;
    }
    if (n <= 0) break;
    if (static_cast<size_t>(n) == kRecvBatch && !socks[i].gro) {
      socks[i].gro = true;  // asked once: older kernels lack it
      keep_gro_branch_on(socks[i].local.address().is_v6());
      int one = 1;
      setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    }
    for (int k = 0; k < n; ++k) {
      auto& mh = msgs[k].msg_hdr;
      if (mh.msg_flags & MSG_TRUNC) continue;
      size_t len = msgs[k].msg_len;
      if (len == 0) continue;
      size_t seg = len;
      for (auto* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<size_t>(g);
        }
      }
      UdpAddr from;
      socklen_t al = mh.msg_namelen;
      if (al > sizeof(sockaddr_in6)) continue;
      std::memcpy(from.data(), &addrs[k], al);
      from.resize(al);
      const uint8_t* base = rxbufs.get() + k * kRecvSlotSize;
      for (size_t off = 0; off < len; off += seg) {
        on_datagram(i, from, base + off, std::min(seg, len - off));
        if (dead || !sock_open(i)) return;
      }
    }
    // A full batch means more is waiting: acknowledge as it comes. After the last batch the
    // answers of the coroutines it woke go out in the same packets (flush_soon): the readers
    // are woken now, so they have their turn before the put-off flush has its.
    const bool last = static_cast<size_t>(n) < kRecvBatch;
    if (!last) rt::detail::note_load();
    auto t = std::move(touched);
    touched.clear();
    for (auto& c : t) {
      if (!last) {
        c->flush();
        continue;
      }
      c->deliver_pending();
      if (c->alive()) flush_soon(c);
    }
    if (last) break;
  }
  start_read(i);
}

void EndpointCore::send(size_t i, const UdpAddr& to, const uint8_t* data, size_t len, size_t seg) {
  auto& s = socks[i];
  if (!sock_open(i) || len == 0) return;
  if (seg == 0) seg = len;
  if (!s.backlog.empty()) {
    s.backlog.push_back({Bytes(data, data + len), seg, to});
    return;
  }
  int fd = s.sock->native_handle();
  size_t off = 0;
  // One GSO send stays within a UDP payload and the kernel's segment count.
  const size_t gso_max = std::max<size_t>(seg, std::min(kMaxGsoSegments, kMaxGsoBytes / seg) * seg);
  while (off < len) {
    size_t chunk = std::min(len - off, gso_max);
    size_t failed = chunk;  // what a failed call tried to send
    if (s.gso && chunk > seg) {
      iovec iov{const_cast<uint8_t*>(data + off), chunk};
      msghdr mh{};
      mh.msg_name = const_cast<sockaddr*>(to.data());
      mh.msg_namelen = static_cast<socklen_t>(to.size());
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(uint16_t))]{};
      mh.msg_control = cbuf;
      mh.msg_controllen = sizeof cbuf;
      auto* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segsz = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &segsz, sizeof segsz);
      ssize_t rv = sendmsg(fd, &mh, MSG_DONTWAIT);
      if (rv < 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        s.gso = false;  // the kernel or device cannot segment: one datagram per packet from now on
        continue;
      }
      if (rv >= 0) {
        off += chunk;
        continue;
      }
    } else {
      // sendmmsg of the segments
      mmsghdr mm[kMaxGsoSegments];
      iovec iv[kMaxGsoSegments];
      size_t cnt = 0;
      for (size_t p = off; p < len && cnt < kMaxGsoSegments; p += seg, ++cnt) {
        iv[cnt] = iovec{const_cast<uint8_t*>(data + p), std::min(seg, len - p)};
        std::memset(&mm[cnt], 0, sizeof mm[cnt]);
        mm[cnt].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
        mm[cnt].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        mm[cnt].msg_hdr.msg_iov = &iv[cnt];
        mm[cnt].msg_hdr.msg_iovlen = 1;
      }
      int n = sendmmsg(fd, mm, static_cast<unsigned>(cnt), MSG_DONTWAIT);
      if (n > 0) {
        for (int k = 0; k < n; ++k) off += iv[k].iov_len;
        continue;
      }
      failed = iv[0].iov_len;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      s.backlog.push_back({Bytes(data + off, data + len), seg, to});
      wait_writable(i);
      return;
    }
    if (errno == EINTR) continue;
    // Too big for the path (a path-MTU probe): those packets count as lost (loss recovery
    // resends what they carried), the rest still go.
    if (errno == EMSGSIZE) {
      off += failed;
      continue;
    }
    // An unreachable destination and the like: the packets count as lost.
    if (!socket_broken(errno)) return;
    socket_failed(i, std::strerror(errno));
    return;
  }
}

void EndpointCore::wait_writable(size_t i) {
  auto& s = socks[i];
  if (s.waiting_write || !s.sock) return;
  s.waiting_write = true;
  s.sock->async_wait(asio::ip::udp::socket::wait_write,
                     asio::bind_executor(*strand, [self = shared_from_this(), i](const std::error_code& ec) {
                       auto& s = self->socks[i];
                       s.waiting_write = false;
                       if (ec || self->dead || !self->sock_open(i)) return;
                       auto bl = std::move(s.backlog);
                       s.backlog.clear();
                       while (!bl.empty()) {
                         auto b = std::move(bl.front());
                         bl.pop_front();
                         self->send(i, b.to, b.data.data(), b.data.size(), b.seg);
                         if (!s.backlog.empty()) {
                           for (auto& r : bl) s.backlog.push_back(std::move(r));
                           return;
                         }
                       }
                       auto blocked = std::move(s.blocked);
                       s.blocked.clear();
                       for (auto& w : blocked)
                         if (auto c = w.lock()) c->flush();
                     }));
}

}  // namespace qev::net::quic::detail
