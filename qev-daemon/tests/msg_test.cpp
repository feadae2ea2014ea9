/*
 * Checks the message module's base64 encoder against known vectors, and checks that presence and
 * stream envelopes carry their kind, version 1 and payload members in a fixed order.
 */
#include "daemon/client/msg.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using qev::msg::b64;

namespace {
// Copies each char's bit pattern into a byte, so the two-char string in the last vector becomes
// bytes 0xfb and 0xff.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Msg, Base64Rfc4648Vectors) {
  // RFC 4648 section 10, plus the alphabet's last two characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(b64(bytes_of(in)), out);
  }
  // No line breaks however long the input.
  std::string long_out = b64(std::vector<uint8_t>(3000, 0xAA));
  EXPECT_EQ(long_out.size(), 4000u);
  EXPECT_EQ(long_out.find('\n'), std::string::npos);
  EXPECT_EQ(long_out.substr(0, 4), "qqqq");
}

TEST(Msg, PresenceEventMembersInOrder) {
  // UINT64_MAX in seq and conn_id checks that both are written in full as the unsigned value
  // 18446744073709551615.
  qev::msg::NetPresenceEvent ev{UINT64_MAX, "connected", UINT64_MAX, std::string(64, 'a')};
  auto env = qev::msg::net_presence_event(ev);
  EXPECT_EQ(env.kind, "net-presence-event");
  EXPECT_EQ(env.protocol_version, 1u);
  EXPECT_EQ(env.payload.dump(), R"({"seq":18446744073709551615,"kind":"connected","conn_id":18446744073709551615,)"
                                R"("remote_id_hex":")" + std::string(64, 'a') + R"("})");
  // The event stays usable: the queue keeps a copy and sends the original.
  EXPECT_EQ(ev.kind, "connected");
}

TEST(Msg, StreamRecordsMembersInOrder) {
  struct Case {
    qev::frame::Envelope env;
    const char* kind;
    const char* payload;
  };
  // Padding follows input length modulo three: abc gives YWJj with none, one byte gives two equals
  // signs and two bytes give one. Empty data gives an empty string.
  const Case cases[] = {
      {qev::msg::net_stream_data(3, 0, bytes_of("abc")), "net-stream-data", R"({"stream_id":3,"seq":0,"data_b64":"YWJj"})"},
      {qev::msg::net_stream_data(1, 2, bytes_of("a")), "net-stream-data", R"({"stream_id":1,"seq":2,"data_b64":"YQ=="})"},
      {qev::msg::net_stream_data(1, 3, bytes_of("ab")), "net-stream-data", R"({"stream_id":1,"seq":3,"data_b64":"YWI="})"},
      {qev::msg::net_stream_data(UINT64_MAX, UINT64_MAX, {}), "net-stream-data",
       R"({"stream_id":18446744073709551615,"seq":18446744073709551615,"data_b64":""})"},
      {qev::msg::net_stream_eof(7, 12), "net-stream-eof", R"({"stream_id":7,"next_seq":12})"},
      {qev::msg::net_stream_eof(UINT64_MAX, 0), "net-stream-eof", R"({"stream_id":18446744073709551615,"next_seq":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(c.env.kind, c.kind);
    EXPECT_EQ(c.env.protocol_version, 1u);
    EXPECT_EQ(c.env.payload.dump(), c.payload);
  }
}
