/*
 * Checks codec::write_frame: each envelope goes out as a 4-byte big-endian length followed by its
 * compact JSON body, then one flush. FaultySink injects short writes, EINTR, EPIPE at a chosen
 * write, flush failure and zero-byte writes, so each test can show exactly which bytes reached the
 * sink before writing stopped. The last test uses a real Unix socketpair.
 */
#include "daemon/client/codec.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/client/msg.hpp"

using qev::IoError;
using qev::codec::ByteSink;
using qev::codec::write_frame;

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// This body is 99 bytes, so its length prefix is 00 00 00 63. "YWJj" is the base64 of the "abc"
// passed by the tests.
const std::string kExampleBody =
    R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":0,"data_b64":"YWJj"}})";

std::vector<uint8_t> example_frame() {
  // The literal starts with NUL bytes, so the count of 4 is needed; without it the string would
  // end at the first NUL.
  const std::string f = std::string("\x00\x00\x00\x63", 4) + kExampleBody;
  return {f.begin(), f.end()};
}

// A sink that takes at most `chunk` bytes per call, reports EINTR before every real write
// when asked, and fails with EPIPE at real write number `fail_at` (0: never).
class FaultySink final : public ByteSink {
 public:
  // The fields are public so each test can set faults and read the counters directly.
  size_t chunk = SIZE_MAX;
  bool interrupt = false;
  int fail_at = 0;
  bool fail_flush = false;
  int writes = 0;
  int flushes = 0;
  std::vector<uint8_t> out;

  std::expected<size_t, IoError> write(std::span<const uint8_t> b) override {
    // With interrupt set, calls alternate: EINTR, then a real write, then EINTR again, and so on.
    if (interrupt && !interrupted_) {
      interrupted_ = true;
      return std::unexpected(IoError::from_errno(EINTR));
    }
    interrupted_ = false;
    // Only real writes are counted, so fail_at refers to the same write whether or not
    // interruptions are turned on.
    if (++writes == fail_at) return std::unexpected(IoError::from_errno(EPIPE));
    // A chunk of 0 makes write report zero bytes taken.
    size_t n = std::min(chunk, b.size());
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::expected<void, IoError> flush() override {
    ++flushes;
    if (fail_flush) return std::unexpected(IoError::from_errno(EIO));
    return {};
  }

 private:
  bool interrupted_ = false;
};

// An envelope whose compact body is exactly `size` bytes: a string payload padded to fit.
qev::frame::Envelope envelope_of_body_size(size_t size) {
  // The overhead is the body with an empty payload string, and each padding 'x' adds exactly one
  // body byte because it needs no escaping. size must be at least this overhead.
  const size_t overhead = std::string(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  return qev::frame::Envelope("k", std::string(size - overhead, 'x'));
}

}  // namespace

TEST(Codec, ExampleFrameByteForByte) {
  ASSERT_EQ(kExampleBody.size(), 99u);
  qev::codec::BufferSink sink;
  ASSERT_TRUE(write_frame(sink, qev::msg::net_stream_data(3, 0, bytes_of("abc"))));
  EXPECT_EQ(sink.bytes, example_frame());
}

TEST(Codec, FramesFollowOneAnother) {
  qev::codec::BufferSink sink;
  ASSERT_TRUE(write_frame(sink, qev::msg::net_stream_data(3, 0, bytes_of("abc"))));
  ASSERT_TRUE(write_frame(sink, qev::msg::net_stream_eof(3, 1)));
  const std::string eof = R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":1}})";
  std::vector<uint8_t> expected = example_frame();
  expected.insert(expected.end(), {0, 0, 0, static_cast<uint8_t>(eof.size())});
  expected.insert(expected.end(), eof.begin(), eof.end());
  EXPECT_EQ(sink.bytes, expected);
}

TEST(Codec, SizeLimit) {
  {
    FaultySink sink;
    // 16,777,216 is 2^24 and is still accepted; its prefix is 01 00 00 00.
    auto env = envelope_of_body_size(16'777'216);
    ASSERT_TRUE(write_frame(sink, env));
    ASSERT_EQ(sink.out.size(), 4u + 16'777'216u);
    EXPECT_EQ((std::vector<uint8_t>(sink.out.begin(), sink.out.begin() + 4)), (std::vector<uint8_t>{0x01, 0, 0, 0}));
    EXPECT_EQ(sink.flushes, 1);
  }
  {
    FaultySink sink;
    // One byte over the limit is refused before any write or flush.
    auto r = write_frame(sink, envelope_of_body_size(16'777'217));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "frame too large: 16777217 bytes");
    EXPECT_EQ(r.error().kind, IoError::invalid_data("").kind);
    EXPECT_EQ(sink.writes, 0);
    EXPECT_EQ(sink.flushes, 0);
    EXPECT_TRUE(sink.out.empty());
  }
}

TEST(Codec, BodyThatCannotBeSerializedWritesNothing) {
  FaultySink sink;
  // A lone 0xff byte is not valid UTF-8, so serialization fails before any byte goes out.
  auto r = write_frame(sink, qev::frame::Envelope("k", std::string("\xff")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::invalid_data("").kind);
  EXPECT_NE(r.error().message().find("invalid UTF-8"), std::string::npos) << r.error().message();
  EXPECT_EQ(sink.writes, 0);
}

TEST(Codec, ShortAndInterruptedWritesAreCompleted) {
  // Chunks of 1 and 3 split the length; 4 fits it exactly; 5 and 64 cross into the body.
  // write_frame must therefore resume partway through the frame.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{64}}) {
    SCOPED_TRACE(chunk);
    FaultySink sink;
    sink.chunk = chunk;
    sink.interrupt = true;
    ASSERT_TRUE(write_frame(sink, qev::msg::net_stream_data(3, 0, bytes_of("abc"))));
    EXPECT_EQ(sink.out, example_frame());
    EXPECT_EQ(sink.flushes, 1);
  }
}

TEST(Codec, FailureAtEveryWriteIsReturned) {
  const std::vector<uint8_t> full = example_frame();
  const size_t chunk = 7;
  // The length goes out in one write because 7 exceeds 4; the 99-byte body takes ceil(99/7) = 15
  // writes, giving 16 in total.
  const int total_writes = 1 + static_cast<int>((99 + chunk - 1) / chunk);  // length, then body
  for (int k = 1; k <= total_writes; ++k) {
    SCOPED_TRACE(k);
    FaultySink sink;
    sink.chunk = chunk;
    sink.fail_at = k;
    auto r = write_frame(sink, qev::msg::net_stream_data(3, 0, bytes_of("abc")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EPIPE);
    EXPECT_EQ(sink.flushes, 0);
    // What went out before the failure is a prefix of the frame; nothing is retried.
    const size_t sent = k == 1 ? 0 : 4 + chunk * static_cast<size_t>(k - 2);
    EXPECT_EQ(sink.out, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(sent)));
  }
  // The second write (the body) failing leaves exactly the four length bytes out.
  FaultySink sink;
  sink.fail_at = 2;
  ASSERT_FALSE(write_frame(sink, qev::msg::net_stream_data(3, 0, bytes_of("abc"))));
  EXPECT_EQ(sink.out, (std::vector<uint8_t>{0, 0, 0, 0x63}));
}

TEST(Codec, FlushAndZeroWritesAreErrors) {
  FaultySink flushy;
  flushy.fail_flush = true;
  auto r = write_frame(flushy, qev::msg::net_stream_eof(1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EIO);

  FaultySink stuck;
  // A write that reports zero bytes must fail rather than loop forever.
  stuck.chunk = 0;
  EXPECT_FALSE(write_frame(stuck, qev::msg::net_stream_eof(1, 0)));
}

TEST(Codec, UnixSocketSink) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  qev::codec::SocketSink sink(fds[0]);
  ASSERT_TRUE(write_frame(sink, qev::msg::net_stream_data(3, 0, bytes_of("abc"))));
  ASSERT_TRUE(write_frame(sink, qev::msg::net_stream_data(3, 0, bytes_of("abc"))));
  // Two frames of 4 + 99 = 103 bytes each.
  std::vector<uint8_t> got(2 * 103);
  size_t have = 0;
  while (have < got.size()) {
    // A stream socket may return fewer bytes than asked, so reads repeat until all 206 bytes are
    // in.
    ssize_t n = ::read(fds[1], got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  std::vector<uint8_t> expected = example_frame();
  expected.insert(expected.end(), expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // A closed peer is an error, not a SIGPIPE.
  ::close(fds[1]);
  auto r = write_frame(sink, qev::msg::net_stream_eof(3, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EPIPE);
}
