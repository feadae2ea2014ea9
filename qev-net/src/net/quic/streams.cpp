// Streams as the application sees them: send and receive halves posted into the strand,
// and the Connection's stream operations.
#include "net/quic/core.hpp"

#include <algorithm>

namespace qev::net::quic {

using namespace detail;

// --- SendStream ----------------------------------------------------------------------------

namespace {
// Becomes the stream's writer and waits until it took the chunk, or, with want > 0 (and no
// chunk), until it reserved room for that many bytes. The chunk travels in a shared_ptr: the
// strand function is copied on its way, the bytes are not.
// (Parameters by value: the coroutine starts only when awaited.)
Task<Result<void>> queue_chunk(std::shared_ptr<detail::SendRef> ref, Bytes bytes, size_t want = 0) {
  if (!ref) co_return std::unexpected(no_handle());
  auto c = ref->conn->core;
  auto chunk = std::make_shared<Bytes>(std::move(bytes));
  auto op = on_strand<Result<void>>(
      c->ep,
      [c, s = ref->s, chunk, want](OptWaker<Result<void>> w) {
        if (s->fin_wanted) {
          w.wake(Result<void>(std::unexpected(err(Error::Kind::Closed, "stream already finished"))));
          return;
        }
        s->writer = w;
        s->writer_chunk = std::move(*chunk);
        s->writer_want = want;
        c->wake_writer(*s);
        if (!s->writer && want == 0) c->ep->flush_soon(c);
      },
      Result<void>(std::unexpected(runtime_gone())));
  co_return co_await std::move(op);
}

// Room reserved on the strand, held by a writer until its copy is queued; a writer that goes
// before (cancelled, or the copy failed) gives it back. Only the strand touches `left`.
class Reservation {
 public:
  Reservation(std::shared_ptr<detail::SendRef> ref, size_t n)
      : ref_(std::move(ref)), left_(std::make_shared<size_t>(n)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (queued_) return;
    auto c = ref_->conn->core;
    c->ep->post([c, s = ref_->s, left = left_] {
      if (*left == 0) return;
      c->release_reserved(*s, *left);
      *left = 0;
      c->flush();
    });
  }
  // Queues the copy into the reserved room and waits until it is taken.
  Task<Result<void>> queue(Bytes chunk) {
    auto c = ref_->conn->core;
    auto bytes = std::make_shared<Bytes>(std::move(chunk));
    auto op = on_strand<Result<void>>(
        c->ep,
        [c, s = ref_->s, left = left_, bytes](OptWaker<Result<void>> w) {
          const size_t n = *left;
          *left = 0;
          auto r = c->queue_reserved(*s, std::move(*bytes), n);
          w.wake(std::move(r));
          c->ep->flush_soon(c);
        },
        Result<void>(std::unexpected(runtime_gone())));
    auto r = co_await std::move(op);
    queued_ = true;  // the strand took the room (or the runtime is gone); a cancel throws
    co_return r;
  }

 private:
  std::shared_ptr<detail::SendRef> ref_;
  std::shared_ptr<size_t> left_;
  bool queued_ = false;
};
}  // namespace

Task<Result<void>> SendStream::write_all(std::span<const uint8_t> data) const {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  if (data.empty()) {
    auto op = queue_chunk(ref, Bytes{});
    co_return co_await std::move(op);
  }
  size_t off = 0;
  do {
    // The copy is made once there is room for it: waiting writers hold nothing, and the copy
    // runs on the writer's own thread, beside the endpoint's work.
    const size_t n = std::min<size_t>(data.size() - off, kWriteChunk);
    auto wait = queue_chunk(ref, Bytes{}, n);
    auto room = co_await std::move(wait);
    if (!room) co_return room;
    Reservation held(ref, n);
    Bytes chunk;
    if (n >= kWriteChunk / 4) {
      // Big pieces go into recycled chunks (see EndpointCore::chunk_pool).
      chunk = ref->conn->core->ep->take_chunk();
      if (chunk.capacity() != kWriteChunk) chunk.reserve(kWriteChunk);
    }
    chunk.clear();
    detail::append_bytes(chunk, data.data() + off, n);
    auto op = held.queue(std::move(chunk));
    auto r = co_await std::move(op);
    if (!r) co_return r;
    off += n;
  } while (off < data.size());
  co_return Result<void>();
}

// Not a coroutine: the buffer moves into the task now, whatever the caller's temporary does.
// One chunk: it stays queued until acknowledged either way, so splitting would only copy.
Task<Result<void>> SendStream::write_all(Bytes&& data) const { return queue_chunk(ref_, std::move(data)); }

Task<Result<void>> SendStream::finish() const {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->conn->core;
  auto op2 = on_strand<Result<void>>(
      c->ep,
      [c, s = ref->s](OptWaker<Result<void>> w) {
        if (s->peer_stopped) {
          w.wake(Result<void>(std::unexpected(s->stopped_error())));
        } else if (s->write_reset || s->closed) {
          w.wake(Result<void>(std::unexpected(err(Error::Kind::Closed, "stream closed"))));
        } else if (!c->alive()) {
          w.wake(Result<void>(std::unexpected(c->closed_error())));
        } else {
          s->fin_wanted = true;
          if (auto sp = c->stream(s->id)) c->mark_sendable(sp);
          w.wake(Result<void>());
          c->ep->flush_soon(c);
        }
      },
      Result<void>(std::unexpected(runtime_gone())));
  co_return co_await std::move(op2);
}

void SendStream::reset(uint64_t code) const {
  if (!ref_) return;
  auto c = ref_->conn->core;
  c->ep->post([c, s = ref_->s, code] {
    if (s->send_done() || !c->alive()) return;
    s->write_reset = true;
    c->retire_queue(*s);
    ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    c->wake_writer(*s);
    c->flush();
  });
}

int64_t SendStream::id() const { return ref_ ? ref_->s->id : -1; }

// --- RecvStream ----------------------------------------------------------------------------

Task<Result<std::optional<Bytes>>> RecvStream::read_chunk(std::size_t max) const { return read_chunk(max, Bytes{}); }

Task<Result<std::optional<Bytes>>> RecvStream::read_chunk(std::size_t max, Bytes spent) const {
  using R = Result<std::optional<Bytes>>;
  if (!ref_) co_return std::unexpected(no_handle());
  if (max == 0) max = 1;
  auto ref = ref_;
  auto c = ref->conn->core;
  // (The strand function is copied on its way; the block is not.)
  std::shared_ptr<Bytes> back;
  if (RecvBlockPool::keeps(spent.capacity())) back = std::make_shared<Bytes>(std::move(spent));
  auto op3 = on_strand<R>(
      c->ep,
      [c, s = ref->s, max, back](OptWaker<R> w) {
        const bool had = s->rq_bytes > 0;
        // Bytes already there are copied into the given-back buffer; a reader that has to wait
        // holds none meanwhile (its data may come in a pooled block).
        Bytes given = back ? std::move(*back) : Bytes{};
        if (had) s->reader_spent = std::move(given);
        else c->ep->rx_pool.give(std::move(given));
        s->reader = w;
        s->reader_max = max;
        s->note_reader_max(max);
        c->deliver_reads(*s);
        if (had && c->alive()) c->ep->flush_soon(c);  // credit went back, with what the reader answers
      },
      R(std::unexpected(runtime_gone())));
  co_return co_await std::move(op3);
}

Task<Result<Bytes>> RecvStream::read_exact(std::size_t n) const {
  Bytes out, spent;
  out.reserve(std::min<size_t>(n, 1u << 20));
  while (out.size() < n) {
    auto r = co_await read_chunk(n - out.size(), std::move(spent));
    if (!r) co_return std::unexpected(r.error());
    if (!*r)
      co_return std::unexpected(err(Error::Kind::Finished, "stream ended after " + std::to_string(out.size()) +
                                                               " of " + std::to_string(n) + " bytes"));
    if (out.empty() && (*r)->size() == n) co_return std::move(**r);
    detail::append_bytes(out, (*r)->data(), (*r)->size());
    spent = std::move(**r);
  }
  co_return out;
}

Task<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) const {
  Bytes out, spent;
  for (;;) {
    auto r = co_await read_chunk(std::max<size_t>(64 * 1024, std::min<size_t>(limit + 1 - out.size(), 1u << 20)),
                                 std::move(spent));
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return out;
    if (out.size() + (*r)->size() > limit) {
      stop(0);
      co_return std::unexpected(err(Error::Kind::TooLong, "stream longer than " + std::to_string(limit) + " bytes"));
    }
    detail::append_bytes(out, (*r)->data(), (*r)->size());
    spent = std::move(**r);
  }
}

void RecvStream::stop(uint64_t code) const {
  if (!ref_) return;
  auto c = ref_->conn->core;
  c->ep->post([c, s = ref_->s, code] {
    if (s->read_stopped) return;
    s->read_stopped = true;
    c->discard(*s);
    if (!s->fin_recv && !s->closed && c->alive()) ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    c->deliver_reads(*s);
    if (c->alive()) c->flush();
  });
}

int64_t RecvStream::id() const { return ref_ ? ref_->s->id : -1; }

namespace {
Result<BiStream> make_bi(const std::shared_ptr<detail::ConnRef>& ref, std::shared_ptr<StreamCore> s) {
  BiStream b;
  Access::ref(b.send) = std::make_shared<detail::SendRef>(ref, s);
  Access::ref(b.recv) = std::make_shared<detail::RecvRef>(ref, s);
  return b;
}
}  // namespace

Task<Result<BiStream>> Connection::open_bi() const {
  using R = Result<std::shared_ptr<StreamCore>>;
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->core;
  auto op4 = on_strand<R>(
      c->ep,
      [c](OptWaker<R> w) {
        if (!c->alive()) {
          w.wake(R(std::unexpected(c->closed_error())));
          return;
        }
        c->open_bi_waiters.push_back(w);
        c->try_open_bi();
      },
      R(std::unexpected(runtime_gone())));
  auto r = co_await std::move(op4);
  if (!r) co_return std::unexpected(r.error());
  co_return make_bi(ref, std::move(*r));
}

Task<Result<BiStream>> Connection::accept_bi() const {
  using R = Result<std::shared_ptr<StreamCore>>;
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto c = ref->core;
  auto op5 = on_strand<R>(
      c->ep,
      [c](OptWaker<R> w) {
        if (c->incoming_bidi.empty() && !c->alive()) {
          w.wake(R(std::unexpected(c->closed_error())));
          return;
        }
        c->accept_bi_waiters.push_back(w);
        if (c->hand_incoming()) c->flush();  // MAX_STREAMS goes out
      },
      R(std::unexpected(runtime_gone())));
  auto r = co_await std::move(op5);
  if (!r) co_return std::unexpected(r.error());
  co_return make_bi(ref, std::move(*r));
}

}  // namespace qev::net::quic
