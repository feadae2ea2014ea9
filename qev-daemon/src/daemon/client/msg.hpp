#pragma once
// The three local-client message records and the constructors that wrap them in envelopes.
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/client/frame.hpp"

namespace qev::msg {

inline constexpr const char* kPresenceKind = "net-presence-event";
inline constexpr const char* kStreamDataKind = "net-stream-data";
inline constexpr const char* kStreamEofKind = "net-stream-eof";

struct NetPresenceEvent {
  uint64_t seq = 0;          // the host's presence number, from 0
  std::string kind;          // "connected" or "disconnected"
  uint64_t conn_id = 0;      // from 1
  std::string remote_id_hex;
};

struct NetStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;          // chunk number within the stream, from 0
  std::string data_b64;
};

struct NetStreamEof {
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;     // the count of chunks the stream delivered
};

// JSON objects with members in field order.
[[nodiscard]] nlohmann::ordered_json to_json(const NetPresenceEvent& e);
[[nodiscard]] nlohmann::ordered_json to_json(const NetStreamData& d);
[[nodiscard]] nlohmann::ordered_json to_json(const NetStreamEof& e);

// Standard padded Base64 (RFC 4648 section 4), no line breaks.
[[nodiscard]] std::string b64(std::span<const uint8_t> bytes);

[[nodiscard]] frame::Envelope net_presence_event(const NetPresenceEvent& event);
[[nodiscard]] frame::Envelope net_stream_data(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> bytes);
[[nodiscard]] frame::Envelope net_stream_eof(uint64_t stream_id, uint64_t next_seq);

}  // namespace qev::msg
