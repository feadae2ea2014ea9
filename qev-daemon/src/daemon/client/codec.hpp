#pragma once
// Local-client frames: a 4-byte big-endian body length, then the envelope as compact JSON.
// Only the writing side exists.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/client/frame.hpp"
#include "proto/ioerror.hpp"

namespace qev::codec {

inline constexpr size_t kMaxFrameBody = 16 * 1024 * 1024;

// A byte sink. write() may take only part of the bytes (it returns how many); an error of
// kind std::errc::interrupted means "try again".
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual std::expected<size_t, IoError> write(std::span<const uint8_t> bytes) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
};

// Collects everything written; for tests and for building frames in memory.
class BufferSink final : public ByteSink {
 public:
  std::expected<size_t, IoError> write(std::span<const uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }
  std::vector<uint8_t> bytes;
};

// The local socket: a connected Unix-domain stream socket, owned (closed on destruction).
// Writes never raise SIGPIPE; a closed peer is an ordinary error. flush() does nothing.
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  SocketSink(SocketSink&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketSink& operator=(SocketSink&&) = delete;
  ~SocketSink() override;
  std::expected<size_t, IoError> write(std::span<const uint8_t> bytes) override;
  std::expected<void, IoError> flush() override { return {}; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The frame body: the envelope as compact JSON. A serializer failure (text that is not
// UTF-8) is an invalid-data error carrying the JSON library's text.
[[nodiscard]] std::expected<std::string, IoError> encode_body(const frame::Envelope& envelope);

// Writes one frame: length and body whole, then flush. A body over 16 MiB is refused with
// "frame too large: N bytes" and nothing is written, so the stream of frames stays aligned.
// After a write error part of the frame may already be out.
[[nodiscard]] std::expected<void, IoError> write_frame(ByteSink& writer, const frame::Envelope& envelope);

}  // namespace qev::codec
