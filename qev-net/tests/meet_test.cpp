#include "net/pairing/meet.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/endpoint.hpp"
#include "net/rt/rt.hpp"
#include "net/testing/loopback.hpp"
#include "proto/identity.hpp"

namespace {

using namespace qev;
using namespace qev::net;
using namespace qev::net::pairing;
using std::chrono::milliseconds;

using ServeResult = std::expected<void, meet::MeetError>;

// What a joiner saw: the answer's bytes, or why it got none.
struct JoinerView {
  std::optional<std::vector<uint8_t>> answer;
  std::string error;
};

class MeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = rt::Runtime::create(2, "meet-test");
    ASSERT_TRUE(r.has_value());
    runtime_ = *r;
    host_ = bind_plain();
    auto rv = runtime_->block_on(meet::bind("home", step_, endpoint::RelayChoice::Disabled(), true,
                                            endpoint::BindMode::LoopbackOnly()));
    ASSERT_TRUE(rv.has_value()) << rv.error().message();
    rendezvous_ = *rv;
    joiner_ = bind_plain();
  }

  endpoint::Endpoint bind_plain() { return testsupport::bind_loopback(*runtime_); }

  // One meet::serve call on the runtime; the future carries its result.
  std::future<ServeResult> serve_once(endpoint::Endpoint ep) {
    auto done = std::make_shared<std::promise<ServeResult>>();
    auto fut = done->get_future();
    auto card = endpoint::own_addr(host_);
    runtime_->spawn([](endpoint::Endpoint ep, endpoint::AddressCard card,
                       std::shared_ptr<std::promise<ServeResult>> done) -> rt::Task<void> {
      done->set_value(co_await meet::serve(std::move(ep), std::move(card)));
    }(std::move(ep), std::move(card), done));
    return fut;
  }

  // Dials the rendezvous endpoint by its card, sends the probe and reads the whole answer.
  JoinerView join(std::vector<uint8_t> probe, std::optional<endpoint::Endpoint> from = std::nullopt) {
    auto card = endpoint::own_addr(rendezvous_);
    return runtime_->block_on([](endpoint::Endpoint joiner, endpoint::AddressCard card,
                                 std::vector<uint8_t> probe) -> rt::Task<JoinerView> {
      auto conn = co_await endpoint::connect(joiner, card, endpoint::alpn_bytes(endpoint::ALPN_PAIR_MEET));
      if (!conn) co_return JoinerView{std::nullopt, conn.error().message()};
      auto s = co_await conn->open_bi();
      if (!s) co_return JoinerView{std::nullopt, s.error().message()};
      auto w = co_await s->send.write_all(probe);
      if (!w) co_return JoinerView{std::nullopt, w.error().message()};
      auto f = co_await s->send.finish();
      if (!f) co_return JoinerView{std::nullopt, f.error().message()};
      auto answer = co_await s->recv.read_to_end(1 << 16);
      conn->close(0, "done");
      if (!answer) co_return JoinerView{std::nullopt, answer.error().message()};
      co_return JoinerView{std::move(*answer), ""};
    }(from ? *from : joiner_, std::move(card), std::move(probe)));
  }

  const uint64_t step_ = 56666666;
  std::shared_ptr<rt::Runtime> runtime_;
  endpoint::Endpoint host_, rendezvous_, joiner_;
};

TEST_F(MeetTest, BindsUnderTheDerivedIdentifierOnLoopbackOnly) {
  const auto key = meet::rendezvous_key(rendezvous::secret("home", step_));
  EXPECT_EQ(endpoint::id_hex(rendezvous_), identity::public_key_hex(key.public_key()));
  const auto card = endpoint::own_addr(rendezvous_);
  ASSERT_FALSE(card.addrs.empty());
  for (const auto& a : card.addrs) {
    ASSERT_TRUE(std::holds_alternative<quic::UdpAddr>(a));
    EXPECT_TRUE(std::get<quic::UdpAddr>(a).address().is_loopback());
  }
}

TEST_F(MeetTest, ProbesUpToTheLimitGetTheHostCard) {
  std::vector<std::vector<uint8_t>> answers;
  for (size_t n : {size_t{0}, meet::kMaxProbe}) {
    SCOPED_TRACE(n);
    auto served = serve_once(rendezvous_);
    JoinerView v = join(std::vector<uint8_t>(n, 0x5a));
    ASSERT_TRUE(v.answer.has_value()) << v.error;
    auto r = served.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();

    const auto& a = *v.answer;
    ASSERT_GE(a.size(), 4u);
    const uint32_t len = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
    ASSERT_EQ(len, a.size() - 4);
    const std::string json(a.begin() + 4, a.end());
    EXPECT_EQ(json, endpoint::to_json(endpoint::own_addr(host_)).dump());
    const auto card = nlohmann::json::parse(json);
    EXPECT_EQ(card.at("id"), endpoint::id_hex(host_));
    EXPECT_NE(card.at("id"), endpoint::id_hex(rendezvous_));
    answers.push_back(a);
  }
  EXPECT_EQ(answers[0], answers[1]);  // the probe's content never shapes the answer
}

TEST_F(MeetTest, OverlongProbeIsRefusedWithoutAnswer) {
  auto served = serve_once(rendezvous_);
  JoinerView v = join(std::vector<uint8_t>(meet::kMaxProbe + 1, 1));
  EXPECT_TRUE(!v.answer.has_value() || v.answer->empty());
  auto r = served.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_protocol());
  EXPECT_TRUE(r.error().message().starts_with("rendezvous meet protocol error: read probe: ")) << r.error().message();

  // The endpoint still answers the next joiner.
  auto again = serve_once(rendezvous_);
  EXPECT_TRUE(join({}).answer.has_value());
  EXPECT_TRUE(again.get().has_value());
}

TEST_F(MeetTest, UnfinishedProbeGetsNothingUntilTheJoinerGivesUp) {
  auto served = serve_once(rendezvous_);
  auto card = endpoint::own_addr(rendezvous_);
  const bool got_nothing = runtime_->block_on([](endpoint::Endpoint joiner, endpoint::AddressCard card) -> rt::Task<bool> {
    auto conn = co_await endpoint::connect(joiner, card, endpoint::alpn_bytes(endpoint::ALPN_PAIR_MEET));
    if (!conn) co_return false;
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    const std::vector<uint8_t> part(100, 7);
    auto w = co_await s->send.write_all(part);
    if (!w) co_return false;
    auto read = co_await rt::with_timeout(milliseconds(300), s->recv.read_chunk(64));
    conn->close(0, "giving up");
    co_return !read.has_value();
  }(joiner_, std::move(card)));
  EXPECT_TRUE(got_nothing);
  auto r = served.get();
  ASSERT_FALSE(r.has_value());
  // On a slow machine the close may come before the server took the stream.
  const std::string m = r.error().message();
  EXPECT_TRUE(m.starts_with("rendezvous meet protocol error: read probe: ") ||
              m.starts_with("rendezvous meet protocol error: accept_bi: "))
      << m;
}

TEST_F(MeetTest, ClosedEndpointFailsAtOnce) {
  rendezvous_.close();
  auto r = serve_once(rendezvous_).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_endpoint());
  EXPECT_EQ(r.error().message(), "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

// A joiner that holds its connection (after its answer, or by never finishing its probe) does
// not delay the next joiner's answer, and its own answer ends at its bound.
TEST_F(MeetTest, HeldConnectionsDoNotDelayTheNextJoiner) {
  struct Case {
    const char* what;
    bool finish_probe;      // the holder finishes its probe (and gets its answer) or not
    std::string holder_end; // how the holder's answer call ends
  };
  const std::vector<Case> cases = {
      {"keeps the connection open after its answer", true, "ok"},
      {"sends 10 probe bytes and never finishes", false,
       "rendezvous meet protocol error: answer: timed out after " + std::to_string(meet::kAnswerLimit.count()) + "s"},
  };
  auto answer_next = [&] {
    auto done = std::make_shared<std::promise<ServeResult>>();
    auto fut = done->get_future();
    runtime_->spawn([](endpoint::Endpoint ep, endpoint::AddressCard card,
                       std::shared_ptr<std::promise<ServeResult>> done) -> rt::Task<void> {
      auto next = co_await meet::next_joiner(ep);
      if (!next) {
        done->set_value(std::unexpected(next.error()));
        co_return;
      }
      done->set_value(co_await meet::answer(std::move(*next), std::move(card)));
    }(rendezvous_, endpoint::own_addr(host_), done));
    return fut;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = answer_next();
    // The holder: its probe (finished or not), its answer read when there is one, and then it
    // just keeps the connection.
    auto card = endpoint::own_addr(rendezvous_);
    auto held = runtime_->block_on([](endpoint::Endpoint joiner, endpoint::AddressCard card,
                                      bool finish) -> rt::Task<std::optional<std::pair<endpoint::Connection, endpoint::BiStream>>> {
      auto conn = co_await endpoint::connect(joiner, card, endpoint::alpn_bytes(endpoint::ALPN_PAIR_MEET));
      if (!conn) co_return std::nullopt;
      auto s = co_await conn->open_bi();
      if (!s) co_return std::nullopt;
      const std::vector<uint8_t> probe(10, 7);
      auto w = co_await s->send.write_all(probe);
      if (!w) co_return std::nullopt;
      if (finish) {
        auto f = co_await s->send.finish();
        if (!f) co_return std::nullopt;
        auto answer = co_await s->recv.read_to_end(1 << 16);
        if (!answer || answer->size() <= 4) co_return std::nullopt;
      }
      co_return std::pair(*conn, *s);  // the stream too: dropping it would end it
    }(joiner_, card, c.finish_probe));
    ASSERT_TRUE(held);

    // Another joiner is answered on its own while the first one holds its connection.
    auto second = answer_next();
    JoinerView v = join({}, bind_plain());
    ASSERT_TRUE(v.answer.has_value()) << v.error;
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(second.get().has_value());

    // The holder's answer ends by its bound, and the host lets its connection go.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = first.get();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.holder_end);
    auto closed = runtime_->block_on([](endpoint::Connection conn) -> rt::Task<bool> {
      auto waited = co_await rt::with_timeout(std::chrono::seconds(20), conn.closed());
      co_return waited.has_value();
    }(held->first));
    EXPECT_TRUE(closed);
  }
}

TEST(MeetError, Displays) {
  EXPECT_EQ(meet::MeetError::endpoint(endpoint::EndpointError::Bind("x")).message(), "rendezvous meet: endpoint bind failed: x");
  EXPECT_EQ(meet::MeetError::protocol("finish: y").message(), "rendezvous meet protocol error: finish: y");
}

}  // namespace
