/*
 * Turns envelopes into length-prefixed frames for a client stream. encode_body writes an envelope
 * as one compact JSON object. write_frame checks that body against kMaxFrameBody, then sends a
 * 4-byte big-endian length and the body through write_all, which keeps calling a ByteSink until
 * each part is fully taken. BufferSink collects the bytes in memory, and SocketSink sends them on
 * a descriptor that it closes when destroyed.
 */
#include "daemon/client/codec.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qev::codec {

namespace {

std::expected<void, IoError> write_all(ByteSink& w, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = w.write(bytes);
    if (!n) {
      // An interrupted write is retried; any other error stops midway and can leave a partial
      // frame on the sink.
      if (n.error().kind == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    // A write that takes zero bytes would loop forever, so it counts as failure.
    if (*n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    // The min keeps the span in range even if a sink reports more than it was given.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

}  // namespace

std::expected<size_t, IoError> BufferSink::write(std::span<const uint8_t> b) {
  bytes.insert(bytes.end(), b.begin(), b.end());
  return b.size();
}

SocketSink::~SocketSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, IoError> SocketSink::write(std::span<const uint8_t> b) {
  // MSG_NOSIGNAL makes a closed peer return EPIPE as an error instead of raising SIGPIPE.
  ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

std::expected<std::string, IoError> encode_body(const frame::Envelope& envelope) {
  // Built by hand in member order so the payload, which may be large, is not copied.
  std::string body;
  body.reserve(128);
  try {
    body += "{\"protocol_version\":";
    body += std::to_string(envelope.protocol_version);
    body += ",\"kind\":";
    // Dumping the kind as a JSON value quotes and escapes it, and invalid UTF-8 makes dump throw,
    // which the catch below reports.
    body += nlohmann::ordered_json(envelope.kind).dump();
    body += ",\"payload\":";
    body += envelope.payload.dump();
    body += '}';
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(IoError::invalid_data(e.what()));
  }
  return body;
}

std::expected<void, IoError> write_frame(ByteSink& writer, const frame::Envelope& envelope) {
  auto body = encode_body(envelope);
  if (!body) return std::unexpected(body.error());
  if (body->size() > kMaxFrameBody) {
    return std::unexpected(IoError::invalid_data("frame too large: " + std::to_string(body->size()) + " bytes"));
  }
  // For example, a 300-byte body gives the prefix 00 00 01 2C.
  const auto n = static_cast<uint32_t>(body->size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  if (auto r = write_all(writer, len); !r) return r;
  if (auto r = write_all(writer, std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size())); !r) return r;
  // Flush runs only once both the prefix and the body were fully written.
  return writer.flush();
}

}  // namespace qev::codec
