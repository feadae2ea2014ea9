/*
 * Turns the three local-client records into ordered JSON objects and wraps each in an envelope of
 * its kind. Stream bytes are Base64-encoded with libsodium before wrapping.
 */
#include "daemon/client/msg.hpp"

#include <sodium.h>

#include "proto/fatal.hpp"

namespace qev::msg {

namespace {

// Building these objects cannot fail; should the JSON library refuse, that is a broken
// invariant named after the record.
template <class Record>
frame::Envelope wrap(const char* kind, const Record& record, const char* expectation) {
  // to_json is resolved by overload from the record type, so one template serves all three
  // records; the kind string and the fatal message are supplied per record.
  try {
    return frame::Envelope(kind, to_json(record));
  } catch (const nlohmann::ordered_json::exception& e) {
    fatal(std::string(expectation) + ": " + e.what());
  }
}

}  // namespace

nlohmann::ordered_json to_json(const NetPresenceEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["seq"] = e.seq;
  j["kind"] = e.kind;
  j["conn_id"] = e.conn_id;
  j["remote_id_hex"] = e.remote_id_hex;
  return j;
}

nlohmann::ordered_json to_json(const NetStreamData& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stream_id"] = d.stream_id;
  j["seq"] = d.seq;
  j["data_b64"] = d.data_b64;
  return j;
}

nlohmann::ordered_json to_json(const NetStreamEof& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stream_id"] = e.stream_id;
  j["next_seq"] = e.next_seq;
  return j;
}

std::string b64(std::span<const uint8_t> bytes) {
  // Empty input gives an empty string without calling libsodium.
  if (bytes.empty()) return {};
  // The capacity counts the trailing NUL: for 3 input bytes it is 5, for 1 byte also 5 (two
  // characters plus "=="), and the text is one shorter.
  const size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // With a capacity of 5 the result is resized to 4 characters.
  out.resize(cap - 1);  // drop the terminator
  return out;
}

frame::Envelope net_presence_event(const NetPresenceEvent& event) {
  return wrap(kPresenceKind, event, "NetPresenceEvent serializes");
}

frame::Envelope net_stream_data(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> bytes) {
  // The bytes are encoded into data_b64 here, so the envelope carries text and not the raw span.
  return wrap(kStreamDataKind, NetStreamData{stream_id, seq, b64(bytes)}, "NetStreamData serializes");
}

frame::Envelope net_stream_eof(uint64_t stream_id, uint64_t next_seq) {
  return wrap(kStreamEofKind, NetStreamEof{stream_id, next_seq}, "NetStreamEof serializes");
}

}  // namespace qev::msg
