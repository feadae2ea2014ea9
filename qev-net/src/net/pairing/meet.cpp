/*
 * Runs the host side of a rendezvous. The host binds an endpoint whose identity comes from the
 * rendezvous secret of (subnet, step) and takes one joiner at a time from it. For each joiner it
 * waits for the probe stream to end, then writes the length-prefixed JSON address card. serve
 * chains next_joiner and answer. answer bounds the exchange by kAnswerLimit and then gives a
 * successful joiner up to kLingerLimit to close.
 */
#include "net/pairing/meet.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "net/crypto.hpp"
#include "proto/fatal.hpp"

namespace qev::net::pairing::meet {

namespace {

// Builds a protocol error whose text reads "step: cause".
std::unexpected<MeetError> protocol(std::string_view step, std::string_view cause) {
  std::string text(step);
  text += ": ";
  text += cause;
  return std::unexpected(MeetError::protocol(std::move(text)));
}

}  // namespace

std::string MeetError::message() const {
  if (const auto* e = std::get_if<endpoint::EndpointError>(&v_)) return "rendezvous meet: " + e->message();
  return "rendezvous meet protocol error: " + std::get<Protocol>(v_).text;
}

// The identity secret is SHA-256 over the label and the rendezvous secret, so every holder of the
// same secret derives the same endpoint identity.
identity::IdentityKey rendezvous_key(const rendezvous::Secret& secret) {
  std::vector<uint8_t> in;
  in.reserve(kKeyLabel.size() + secret.size());
  crypto::put_text(in, kKeyLabel);
  crypto::put_bytes(in, secret);
  const crypto::Digest32 seed = crypto::sha256(in);
  return identity::from_secret_bytes(seed);
}

rt::Task<std::expected<endpoint::Endpoint, endpoint::EndpointError>> bind(std::string subnet, uint64_t step,
                                                                          endpoint::RelayChoice relay,
                                                                          bool local_discovery_off,
                                                                          endpoint::BindMode bind) {
  // The endpoint offers only the pair-meet ALPN.
  endpoint::EndpointOptions options{
      .secret_key = rendezvous_key(rendezvous::secret(subnet, step)),
      .relay = std::move(relay),
      .local_discovery_off = local_discovery_off,
      .alpns = {endpoint::alpn_bytes(endpoint::ALPN_PAIR_MEET)},
      .bind = bind,
  };
  co_return co_await endpoint::bind(std::move(options));
}

rt::Task<std::expected<endpoint::Incoming, MeetError>> next_joiner(endpoint::Endpoint ep) {
  std::optional<endpoint::Incoming> incoming = co_await endpoint::accept(ep);
  // A closed endpoint is reported as a bind error with the fixed text "meet endpoint closed".
  if (!incoming) co_return std::unexpected(MeetError::endpoint(endpoint::EndpointError::Bind("meet endpoint closed")));
  co_return std::move(*incoming);
}

namespace {

// Steps up to the written answer; the connection is handed out so the caller can linger on it.
rt::Task<std::expected<void, MeetError>> give_answer(endpoint::Incoming incoming, endpoint::AddressCard card,
                                                     std::shared_ptr<std::optional<endpoint::Connection>> held) {
  auto connecting = incoming.accept();
  if (!connecting) co_return protocol("accept", connecting.error().message());
  auto conn = co_await connecting->wait();
  if (!conn) co_return protocol("connecting", conn.error().message());
  *held = *conn;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return protocol("accept_bi", stream.error().message());

  // The probe only proves the joiner finished its send half; its content is irrelevant.
  auto probe = co_await stream->recv.read_to_end(kMaxProbe);
  // A probe longer than kMaxProbe makes read_to_end fail, and the answer is abandoned.
  if (!probe) co_return protocol("read probe", probe.error().message());

  std::string json;
  try {
    json = endpoint::to_json(card).dump();
  } catch (const nlohmann::json::exception& e) {
    co_return protocol("encode addr", e.what());
  }
  // The length prefix is 32 bits, so a longer card cannot be framed.
  if (json.size() > std::numeric_limits<uint32_t>::max()) co_return protocol("encode addr", "address card too large");

  std::vector<uint8_t> answer;
  answer.reserve(4 + json.size());
  crypto::put_u32(answer, static_cast<uint32_t>(json.size()));
  crypto::put_text(answer, json);
  // Results are named before they are tested: GCC 12 mishandles co_await inside conditions.
  auto written = co_await stream->send.write_all(answer);
  if (!written) co_return protocol("write addr", written.error().message());
  // Finishing the send half marks the end of the answer for the joiner.
  auto finished = co_await stream->send.finish();
  if (!finished) co_return protocol("finish", finished.error().message());
  co_return std::expected<void, MeetError>{};
}

}  // namespace

rt::Task<std::expected<void, MeetError>> answer(endpoint::Incoming incoming, endpoint::AddressCard card) {
  auto held = std::make_shared<std::optional<endpoint::Connection>>();
  auto bounded = rt::with_timeout(kAnswerLimit, give_answer(std::move(incoming), std::move(card), held));
  // An empty result means kAnswerLimit ran out; otherwise it holds give_answer's own result.
  auto given = co_await std::move(bounded);
  if (!given) {
    co_return protocol("answer", "timed out after " + std::to_string(kAnswerLimit.count()) + "s");
  }
  // A failure inside give_answer is returned as is, with no lingering.
  if (!*given) co_return std::move(*given);
  // The joiner closes once it has read the answer; why it closed does not matter. One that
  // keeps the connection open is released after the linger bound.
  if (*held) {
    // The linger result is ignored: a close and the timeout both end the answer successfully.
    auto linger = rt::with_timeout(kLingerLimit, (*held)->closed());
    (void)co_await std::move(linger);
  }
  co_return std::expected<void, MeetError>{};
}

rt::Task<std::expected<void, MeetError>> serve(endpoint::Endpoint ep, endpoint::AddressCard card) {
  auto next = co_await next_joiner(std::move(ep));
  // An endpoint error from next_joiner is passed up unchanged, and no answer is attempted.
  if (!next) co_return std::unexpected(next.error());
  auto one = answer(std::move(*next), std::move(card));
  co_return co_await std::move(one);
}

}  // namespace qev::net::pairing::meet
