/*
 * Encodes and decodes the pairing frames and runs the host's side of one pairing ceremony on a
 * single bidirectional stream. Each frame is a 4-byte big-endian length followed by a body whose
 * first byte is the message tag. Cursor reads fields out of one body, decode_msg turns a body into
 * a PairMsg, the encode_* helpers build bodies, and read_frame and write_frame move them over the
 * streams. responder_ceremony reads the Hello, checks the subnet and the rate limiter, then hands
 * over to responder_exchange for Announce, the SPAKE2 messages, confirmation, the commit, Done and
 * Seed. The limiter hears the outcome only after the exchange returns and only if the ceremony was
 * not dropped.
 */
#include "net/pairing/wire.hpp"

#include <limits>
#include <utility>

#include "net/pairing/totp.hpp"
#include "net/pairing/transcript.hpp"
#include "proto/diag.hpp"
#include "store/json.hpp"

namespace qev::net::pairing::wire {

namespace {

// Wraps any error in std::unexpected, so one call can fail a Result of any value type.
template <class T>
std::unexpected<PairingError> fail(T&& e) {
  return std::unexpected<PairingError>(std::forward<T>(e));
}

// The single error every short read reports, whichever field ran out.
PairingError truncated() { return PairingError::protocol("frame truncated"); }

// Big-endian: shifts 24, 16, 8, 0, so 0x01020304 becomes 01 02 03 04.
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Needs at least four bytes; every caller passes a span that take(4) returned.
uint32_t get_u32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Counts are read as raw u32 with no upper bound here; a count larger than the body can hold ends
// in "frame truncated" once its entries run out.
Result<uint32_t> read_count(Cursor& c) {
  auto b = c.take(4);
  if (!b) return fail(b.error());
  return get_u32(*b);
}

// A length-prefixed field that must be UTF-8; `name` only labels the error.
Result<std::string> read_text(Cursor& c, std::string_view name) {
  auto b = c.read_bytes();
  if (!b) return fail(b.error());
  return text_field(*b, name);
}

// One JSON value under the store's reading rules (white space around it, nothing after it).
std::optional<json::Value> parse_json_value(std::span<const uint8_t> text) {
  // Both a parse failure and a json::Refused from to_value come back as nullopt, so the caller
  // reports one error for both.
  auto node = json::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!node) return std::nullopt;
  try {
    return json::to_value(*node);
  } catch (const json::Refused&) {
    return std::nullopt;
  }
}

// Compact JSON, or nothing when the value holds text that cannot be written.
Bytes compact_json(const json::Value& value) {
  // An empty result doubles as "no address" on the wire, so a value that cannot be written is sent
  // as if there were none.
  auto text = json::compact(value);
  if (!text) return {};
  return Bytes(text->begin(), text->end());
}

// Field order must match decode_roster exactly: pubkey, label, machine id, address JSON, last
// seen, lease epoch.
void put_member(Bytes& b, const roster::RosterEntry& m) {
  put_bytes(b, m.pubkey_hex);
  put_bytes(b, m.label);
  put_bytes(b, m.machine_id);
  Bytes address;
  if (m.address) address = compact_json(*m.address);
  put_bytes(b, address);
  put_bytes(b, m.last_seen);
  put_u64(b, m.lease_epoch);
}

// Pubkey then stamp, the order decode_roster reads them in.
void put_tombstone(Bytes& b, const roster::Tombstone& t) {
  put_bytes(b, t.pubkey_hex);
  put_bytes(b, t.stamp);
}

// Tag, seed, epoch and the two counts.
constexpr size_t kSeedFixedLen = 1 + TOTP_SEED_LEN + 8 + 4 + 4;

}  // namespace

// Builds the text by visiting whichever alternative the error holds; Spake errors pass their own
// message through without a prefix.
std::string PairingError::message() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return "pairing wire io: " + e.text; }
    std::string operator()(const Protocol& e) const { return "pairing wire protocol error: " + e.text; }
    std::string operator()(const Refused& e) const { return "pairing refused: " + e.error.message(); }
    std::string operator()(const StepWindow&) const { return "pairing rejected: TOTP step outside the \u00b11 window"; }
    std::string operator()(const UnknownSubnet& e) const { return "pairing rejected: unknown subnet " + e.subnet; }
    std::string operator()(const Spake& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, value_);
}

// The names follow the variant's order, so value.index() selects the name directly, which differs
// from the wire tag.
std::string_view PairMsg::kind() const {
  static constexpr std::string_view names[] = {"Hello", "Announce", "Spake1", "Spake2",
                                               "Confirm", "Done", "Seed", "Abort"};
  return names[value.index()];
}

// The first test stops pos_ + n from wrapping, e.g. when n is SIZE_MAX; on either failure pos_ is
// left where it was.
Result<std::span<const uint8_t>> Cursor::take(size_t n) {
  if (n > std::numeric_limits<size_t>::max() - pos_ || pos_ + n > body_.size()) return fail(truncated());
  auto out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t> Cursor::read_byte() {
  auto b = take(1);
  if (!b) return fail(b.error());
  return (*b)[0];
}

// Folds the eight bytes most significant first, so 00 .. 00 01 00 reads as 256.
Result<uint64_t> Cursor::read_u64() {
  auto b = take(8);
  if (!b) return fail(b.error());
  uint64_t v = 0;
  for (uint8_t x : *b) v = (v << 8) | x;
  return v;
}

Result<Tag> Cursor::read_tag() {
  auto b = take(TAG_LEN);
  if (!b) return fail(b.error());
  Tag t{};
  std::copy(b->begin(), b->end(), t.begin());
  return t;
}

// The four length bytes are consumed before the length is checked, and the bound is tested before
// take so an oversized length is refused as out of range rather than as truncated.
Result<Bytes> Cursor::read_bytes() {
  auto len = take(4);
  if (!len) return fail(len.error());
  uint32_t n = get_u32(*len);
  if (n > MAX_FIELD_LEN) return fail(PairingError::protocol("field length out of range"));
  auto b = take(n);
  if (!b) return fail(b.error());
  return Bytes(b->begin(), b->end());
}

// Checks each multi-byte sequence: the lead byte fixes n continuation bytes (1, 2 or 3) and its
// payload bits, and each continuation byte must be 10xxxxxx.
bool is_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence spans indices i through i + n, so i + n must still be inside the span; for a
    // 2-byte span, i = 0 and n = 1 pass.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    // For example ED A0 80 decodes to 0xD800 and is refused here.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Skips the lead byte and its n continuation bytes.
    i += n + 1;
  }
  return true;
}

// The check happens first, so a std::string is built only from bytes that passed is_utf8.
Result<std::string> text_field(std::span<const uint8_t> bytes, std::string_view name) {
  if (!is_utf8(bytes)) return fail(PairingError::protocol(std::string(name) + " not utf-8"));
  return std::string(bytes.begin(), bytes.end());
}

// The limit counts bytes, not characters, and applies only after the UTF-8 check; errors from
// read_text come back unchanged.
Result<std::string> read_intro_text(Cursor& c, std::string_view name) {
  auto text = read_text(c, name);
  if (text && text->size() > MAX_INTRO_FIELD_LEN)
    return fail(PairingError::protocol(std::string(name) + " longer than " + std::to_string(MAX_INTRO_FIELD_LEN) +
                                       " bytes"));
  return text;
}

// Reads the member count and the members, then the tombstone count and the tombstones; any failing
// field fails the whole roster, and nothing else sets the entries' subnets.
Result<roster::RosterStore> decode_roster(Cursor& c) {
  roster::RosterStore out;
  auto members = read_count(c);
  if (!members) return fail(members.error());
  for (uint32_t i = 0; i < *members; ++i) {
    roster::RosterEntry e;
    auto pubkey = read_text(c, "roster pubkey");
    if (!pubkey) return fail(pubkey.error());
    auto label = read_text(c, "roster label");
    if (!label) return fail(label.error());
    auto machine_id = read_text(c, "roster machine_id");
    if (!machine_id) return fail(machine_id.error());
    auto address = c.read_bytes();
    if (!address) return fail(address.error());
    // Zero address bytes mean the entry has no address; any other bytes must be one JSON value.
    if (!address->empty()) {
      auto value = parse_json_value(*address);
      if (!value) return fail(PairingError::protocol("roster address not json"));
      e.address = std::move(*value);
    }
    auto last_seen = read_text(c, "roster last_seen");
    if (!last_seen) return fail(last_seen.error());
    auto lease = c.read_u64();
    if (!lease) return fail(lease.error());
    // The entry's fields are filled only after every read for it succeeded.
    e.pubkey_hex = std::move(*pubkey);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine_id);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    out.members.push_back(std::move(e));
  }
  auto tombstones = read_count(c);
  if (!tombstones) return fail(tombstones.error());
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = read_text(c, "tombstone pubkey");
    if (!pubkey) return fail(pubkey.error());
    auto stamp = read_text(c, "tombstone stamp");
    if (!stamp) return fail(stamp.error());
    roster::Tombstone t;
    t.pubkey_hex = std::move(*pubkey);
    t.stamp = std::move(*stamp);
    out.tombstones.push_back(std::move(t));
  }
  return out;
}

// Reads the tag byte, then the fields of that kind in wire order; each read fails with "frame
// truncated" when the body runs short.
Result<PairMsg> decode_msg(std::span<const uint8_t> body) {
  Cursor c(body);
  auto tag = c.read_byte();
  if (!tag) return fail(tag.error());
  switch (static_cast<Tags>(*tag)) {
    case Tags::Hello: {
      auto subnet = read_text(c, "subnet name");
      if (!subnet) return fail(subnet.error());
      auto step = c.read_u64();
      if (!step) return fail(step.error());
      Hello h{std::move(*subnet), *step, std::nullopt};
      // The intro is optional: it is read only when bytes remain after the step, and then the
      // label and the machine id must both be present.
      if (c.remaining() > 0) {
        auto label = read_intro_text(c, "intro label");
        if (!label) return fail(label.error());
        auto machine_id = read_intro_text(c, "intro machine id");
        if (!machine_id) return fail(machine_id.error());
        h.intro = Intro{std::move(*label), std::move(*machine_id)};
      }
      return PairMsg{std::move(h)};
    }
    case Tags::Announce: {
      auto epoch = c.read_u64();
      if (!epoch) return fail(epoch.error());
      return PairMsg{Announce{*epoch}};
    }
    case Tags::Spake1: {
      auto msg = c.read_bytes();
      if (!msg) return fail(msg.error());
      return PairMsg{Spake1{std::move(*msg)}};
    }
    case Tags::Spake2: {
      auto msg = c.read_bytes();
      if (!msg) return fail(msg.error());
      auto t = c.read_tag();
      if (!t) return fail(t.error());
      return PairMsg{Spake2{std::move(*msg), *t}};
    }
    case Tags::Confirm: {
      auto t = c.read_tag();
      if (!t) return fail(t.error());
      return PairMsg{Confirm{*t}};
    }
    case Tags::Done: {
      auto ok = c.read_byte();
      if (!ok) return fail(ok.error());
      // Any nonzero byte reads as true.
      return PairMsg{Done{*ok != 0}};
    }
    case Tags::Seed: {
      // The seed is a fixed 20 raw bytes with no length prefix.
      auto raw = c.take(TOTP_SEED_LEN);
      if (!raw) return fail(raw.error());
      SeedMsg s;
      std::copy(raw->begin(), raw->end(), s.seed.begin());
      auto epoch = c.read_u64();
      if (!epoch) return fail(epoch.error());
      s.epoch = *epoch;
      // The roster trailer is optional; without it the message carries an empty roster.
      if (c.remaining() > 0) {
        auto r = decode_roster(c);
        if (!r) return fail(r.error());
        s.roster = std::move(*r);
      }
      return PairMsg{std::move(s)};
    }
    case Tags::Abort: {
      auto reason = c.read_byte();
      if (!reason) return fail(reason.error());
      auto retry = c.read_u64();
      if (!retry) return fail(retry.error());
      return PairMsg{Abort{*reason, *retry}};
    }
  }
  // A tag byte that matches no case falls through the switch to here.
  return fail(PairingError::protocol("unknown frame tag " + std::to_string(*tag)));
}

// Takes the message by value; only its kind is used.
PairingError unexpected(std::string_view wanted, PairMsg msg) {
  return PairingError::protocol("expected " + std::string(wanted) + ", got " + std::string(msg.kind()));
}

// The u32 length prefix that read_bytes expects, then the raw bytes.
void put_bytes(Bytes& out, std::span<const uint8_t> bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_bytes(Bytes& out, std::string_view text) {
  put_bytes(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes encode_announce(uint64_t epoch) {
  Bytes b{static_cast<uint8_t>(Tags::Announce)};
  put_u64(b, epoch);
  return b;
}

// The message is length-prefixed; the tag follows as exactly TAG_LEN raw bytes, as read_tag reads
// it.
Bytes encode_spake2(std::span<const uint8_t> msg, const Tag& tag) {
  Bytes b{static_cast<uint8_t>(Tags::Spake2)};
  put_bytes(b, msg);
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

// Two bytes: the tag, then 1 for true or 0 for false.
Bytes encode_done(bool ok) { return Bytes{static_cast<uint8_t>(Tags::Done), static_cast<uint8_t>(ok ? 1 : 0)}; }

// Layout: tag, the raw seed, epoch, member count, members, tombstone count, tombstones. Both
// counts are always written, even when zero.
Bytes encode_seed(const Seed& seed, uint64_t epoch, std::span<const roster::RosterEntry> members,
                  std::span<const roster::Tombstone> tombstones) {
  Bytes b{static_cast<uint8_t>(Tags::Seed)};
  b.insert(b.end(), seed.begin(), seed.end());
  put_u64(b, epoch);
  put_u32(b, static_cast<uint32_t>(members.size()));
  for (const auto& m : members) put_member(b, m);
  put_u32(b, static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) put_tombstone(b, t);
  return b;
}

// When the whole roster fits, that encoding is returned unchanged; otherwise entry sizes are
// summed against `limit` and the body is encoded again from what fits.
SeedBody fit_seed(const Seed& seed, uint64_t epoch, std::span<const roster::RosterEntry> members,
                  std::span<const roster::Tombstone> tombstones, std::string_view keep_hex, size_t limit) {
  Bytes full = encode_seed(seed, epoch, members, tombstones);
  if (full.size() <= limit) return SeedBody{std::move(full), members.size(), tombstones.size()};

  auto member_len = [](const roster::RosterEntry& m) {
    Bytes b;
    put_member(b, m);
    return b.size();
  };
  auto tombstone_len = [](const roster::Tombstone& t) {
    Bytes b;
    put_tombstone(b, t);
    return b.size();
  };
  // The bytes every Seed body needs before any entry: 1 + 20 + 8 + 4 + 4 = 37.
  size_t used = kSeedFixedLen;
  std::vector<bool> take(members.size(), false);
  // Only the first entry whose pubkey equals keep_hex is considered; if it does not fit it is left
  // out and the search still stops.
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].pubkey_hex != keep_hex) continue;
    const size_t n = member_len(members[i]);
    if (used + n <= limit) {
      take[i] = true;
      used += n;
    }
    break;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    // Every keep_hex entry is skipped here, duplicates included; the loop stops at the first
    // member that does not fit, even when a later, smaller one would.
    if (take[i] || members[i].pubkey_hex == keep_hex) continue;
    const size_t n = member_len(members[i]);
    if (used + n > limit) break;
    take[i] = true;
    used += n;
  }
  std::vector<roster::RosterEntry> kept_members;
  // Kept members stay in roster order, so the host's entry keeps its position rather than going
  // first.
  for (size_t i = 0; i < members.size(); ++i) {
    if (take[i]) kept_members.push_back(members[i]);
  }
  size_t kept_tombstones = 0;
  // Tombstones share whatever budget the members left.
  for (const auto& t : tombstones) {
    const size_t n = tombstone_len(t);
    if (used + n > limit) break;
    used += n;
    ++kept_tombstones;
  }
  SeedBody out;
  // For example, with limit 100: 37 fixed, a 40-byte host entry brings used to 77, a 30-byte
  // member would reach 107 and stops the members, and a 12-byte tombstone brings used to 89 and is
  // kept.
  out.body = encode_seed(seed, epoch, kept_members, tombstones.first(kept_tombstones));
  out.members_sent = kept_members.size();
  out.tombstones_sent = kept_tombstones;
  return out;
}

// Ten bytes: tag, reason, and the retry delay as a big-endian u64.
Bytes encode_abort(uint8_t reason, uint64_t retry_after_secs) {
  Bytes b{static_cast<uint8_t>(Tags::Abort), reason};
  put_u64(b, retry_after_secs);
  return b;
}

// Zero is refused because a body needs at least its tag byte, and the bound is checked before the
// body is read, so no body over MAX_FRAME_LEN is requested.
rt::Task<Result<PairMsg>> read_frame(const endpoint::RecvStream& recv) {
  auto len = co_await recv.read_exact(4);
  if (!len) co_return fail(PairingError::io("read len: " + len.error().message()));
  uint32_t n = get_u32(*len);
  if (n == 0 || n > MAX_FRAME_LEN) {
    co_return fail(PairingError::protocol("frame length " + std::to_string(n) + " out of range"));
  }
  auto body = co_await recv.read_exact(n);
  if (!body) co_return fail(PairingError::io("read body: " + body.error().message()));
  co_return decode_msg(*body);
}

// A failure after the length is written leaves a partial frame on the stream.
rt::Task<Result<void>> write_frame(const endpoint::SendStream& send, std::span<const uint8_t> body) {
  // What the reader would refuse is never sent, not even in part.
  if (body.empty() || body.size() > MAX_FRAME_LEN) {
    co_return fail(PairingError::protocol("frame length " + std::to_string(body.size()) + " out of range"));
  }
  Bytes len;
  put_u32(len, static_cast<uint32_t>(body.size()));
  auto w1 = co_await send.write_all(len);
  if (!w1) co_return fail(PairingError::io("write len: " + w1.error().message()));
  auto w2 = co_await send.write_all(body);
  if (!w2) co_return fail(PairingError::io("write body: " + w2.error().message()));
  co_return Result<void>{};
}

// On a failed write it returns at once, without finish.
rt::Task<Result<void>> send_abort(const endpoint::SendStream& send, AbortReason reason, uint64_t retry_after_secs) {
  Bytes body = encode_abort(reason, retry_after_secs);
  auto w = co_await write_frame(send, body);
  if (!w) co_return w;
  (void)co_await send.finish();
  co_return Result<void>{};
}

// Left-pads with zeros: code 4521 becomes "004521"; the min keeps the pad count from wrapping
// below zero when the number has more than six digits.
std::string ceremony_code(const Seed& seed, uint64_t step) {
  uint32_t code = totp::code(std::span<const uint8_t, TOTP_SEED_LEN>(seed), step, 6);
  std::string digits = std::to_string(code);
  return std::string(6 - std::min<size_t>(6, digits.size()), '0') + digits;
}

namespace {

// Set once the caller dropped the ceremony (its time bound ran out): from then on nothing is
// sent and the limiter hears nothing.
rt::Task<bool> cancelled() {
  // Reads this coroutine's cancellation state; any cancellation type other than none counts as
  // dropped.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The steps run strictly in order, and every refusal before confirmation is sent to the joiner as
// an Abort or Done false before the error is returned.
rt::Task<Result<void>> responder_exchange(endpoint::SendStream send, endpoint::RecvStream recv, ExchangeInputs in) {
  // The joiner's step is checked against the host's current step before any other work; a failed
  // write of the Abort is returned in place of the window error.
  if (!totp::within_window(totp::step(in.now), in.joiner_step)) {
    auto w = co_await send_abort(send, AbortReason::StepWindow, 0);
    if (!w) co_return w;
    co_return fail(PairingError::step_window());
  }
  if (!in.seed) {
    auto w = co_await send_abort(send, AbortReason::Failed, 0);
    if (!w) co_return w;
    co_return fail(PairingError::protocol("stored seed is malformed"));
  }
  // The code comes from the joiner's step, not the host's, so both sides derive the same code
  // whenever the window check passed.
  const std::string code = ceremony_code(*in.seed, in.joiner_step);

  // Bodies are named before each co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  const Bytes announce = encode_announce(in.epoch);
  {
    // The host speaks first with Announce; only then is the joiner's Spake1 read.
    auto w = co_await write_frame(send, announce);
    if (!w) co_return w;
  }

  auto first = co_await read_frame(recv);
  if (!first) co_return fail(first.error());
  // An Abort from the joiner is reported as a failed confirmation.
  if (first->is<Abort>()) co_return fail(PairingError::spake(spake::SpakeError::confirm_failed()));
  auto* spake1 = first->get<Spake1>();
  if (!spake1) co_return fail(unexpected("Spake1", std::move(*first)));

  // The joiner is the initiator and the host the responder; these two keys fix the order of the
  // identities and tags.
  transcript::TranscriptContext ctx{in.subnet, in.epoch, in.joiner_step, in.joiner_key, in.host_key};
  // The response carries the host's SPAKE2 message, its confirmation tag, and the pending state
  // that verify_confirm needs later.
  auto response = spake::respond(std::move(ctx), code, spake1->msg);
  if (!response) {
    auto w = co_await send_abort(send, AbortReason::Failed, 0);
    if (!w) co_return w;
    co_return fail(PairingError::spake(response.error()));
  }
  const Bytes spake2 = encode_spake2(response->msg, response->tag);
  {
    auto w = co_await write_frame(send, spake2);
    if (!w) co_return w;
  }

  auto second = co_await read_frame(recv);
  if (!second) co_return fail(second.error());
  if (second->is<Abort>()) co_return fail(PairingError::spake(spake::SpakeError::confirm_failed()));
  auto* confirm = second->get<Confirm>();
  if (!confirm) co_return fail(unexpected("Confirm", std::move(*second)));

  // Consumes the pending state, so the joiner's tag can be checked only once.
  auto confirmed = spake::verify_confirm(std::move(response->pending), confirm->tag);
  if (!confirmed) {
    // A wrong tag gets Done false and a finished stream; no Seed is sent.
    const Bytes rejected = encode_done(false);
    {
      auto w = co_await write_frame(send, rejected);
      if (!w) co_return w;
    }
    (void)co_await send.finish();
    co_return fail(PairingError::spake(confirmed.error()));
  }
  // The Seed is built before Done: Done true promises a Seed that the joiner can read.
  const SeedBody fitted =
      fit_seed(*in.seed, in.epoch, in.members, in.tombstones, identity::public_key_hex(in.host_key));
  // A cut Seed is still sent; this only records how much was left out.
  if (fitted.members_sent < in.members.size() || fitted.tombstones_sent < in.tombstones.size()) {
    diag::emit("PAIRING_SEED_CUT: subnet '{}': sent {} of {} members and {} of {} tombstones to fit one frame",
               in.subnet, fitted.members_sent, in.members.size(), fitted.tombstones_sent, in.tombstones.size());
  }
  // The joiner is recorded before it is told it is in: a host that cannot record it says no.
  if (in.commit && !in.commit()) {
    const Bytes rejected = encode_done(false);
    {
      auto w = co_await write_frame(send, rejected);
      if (!w) co_return w;
    }
    (void)co_await send.finish();
    co_return fail(PairingError::io("joiner not recorded"));
  }
  // Done true goes out only after commit succeeded, and the Seed frame follows it on the same
  // stream.
  const Bytes done = encode_done(true);
  {
    auto w = co_await write_frame(send, done);
    if (!w) co_return w;
  }
  {
    auto w = co_await write_frame(send, fitted.body);
    if (!w) co_return w;
  }
  (void)co_await send.finish();
  co_return Result<void>{};
}

// Accepts the joiner's first bidirectional stream, then reads its Hello on it.
rt::Task<Result<Opening>> await_hello(endpoint::Connection connection) {
  auto bi = co_await connection.accept_bi();
  if (!bi) co_return fail(PairingError::io("accept_bi: " + bi.error().message()));
  auto opened = read_hello(std::move(connection), std::move(*bi));
  co_return co_await std::move(opened);
}

rt::Task<Result<Opening>> read_hello(endpoint::Connection connection, endpoint::BiStream stream) {
  // The joiner's key comes from the connection's remote id, not from anything the joiner sends in
  // a frame.
  const identity::Bytes32 remote = connection.remote_id();
  auto joiner_key = identity::public_key_from_bytes(remote);
  if (!joiner_key) co_return fail(PairingError::protocol("invalid remote id: " + joiner_key.error().message()));

  auto first = co_await read_frame(stream.recv);
  if (!first) co_return fail(first.error());
  auto* hello = first->get<Hello>();
  if (!hello) co_return fail(unexpected("Hello", std::move(*first)));
  co_return Opening{std::move(stream), *joiner_key, std::move(*hello)};
}

rt::Task<Result<HostOutcome>> responder_ceremony(endpoint::Connection connection, identity::PublicKey local_key,
                                                 const subnet::SubnetStore& subnets,
                                                 const roster::RosterStore& roster, ratelimit::RateLimiter& limiter,
                                                 uint64_t now) {
  auto opened = co_await await_hello(connection);  // our handle stays for the whole ceremony
  if (!opened) co_return fail(opened.error());
  // This overload passes no commit, so nothing is recorded before Done true.
  auto rest = responder_ceremony(std::move(*opened), local_key, subnets, roster, limiter, now);
  co_return co_await std::move(rest);
}

rt::Task<Result<HostOutcome>> responder_ceremony(Opening opening, identity::PublicKey local_key,
                                                 const subnet::SubnetStore& subnets,
                                                 const roster::RosterStore& roster, ratelimit::RateLimiter& limiter,
                                                 uint64_t now, Commit commit) {
  // Pointers into `opening`, which lives in this coroutine's frame for the whole call, including
  // the lambda below.
  endpoint::BiStream* bi = &opening.stream;
  const Hello* hello = &opening.hello;
  const identity::PublicKey* joiner_key = &opening.joiner_key;

  // An unknown subnet is refused before the limiter is consulted, so it neither starts nor counts
  // against a ceremony.
  const auto* record = subnets.find(hello->subnet);
  if (!record) {
    auto w = co_await send_abort(bi->send, AbortReason::UnknownSubnet, 0);
    if (!w) co_return fail(w.error());
    co_return fail(PairingError::unknown_subnet(hello->subnet));
  }

  // A ceremony already running answers Busy with no retry delay; any other refusal answers
  // RateLimited with the limiter's retry_in.
  if (auto admitted = limiter.try_begin(hello->subnet, now); !admitted) {
    const auto& refusal = admitted.error();
    const bool busy = refusal.kind() == ratelimit::RateLimitError::Kind::AlreadyActive;
    auto w = co_await send_abort(bi->send, busy ? AbortReason::Busy : AbortReason::RateLimited,
                                 busy ? 0 : refusal.retry_in());
    if (!w) co_return fail(w.error());
    co_return fail(PairingError::refused(refusal));
  }

  // Only this subnet's members and tombstones go into the exchange, moved out of the copy.
  roster::RosterStore copy = roster.for_subnet(hello->subnet);
  // Positional, in ExchangeInputs field order: subnet, members, tombstones, joiner step, epoch,
  // joiner key, host key, now, seed, and an empty commit.
  ExchangeInputs in{hello->subnet,     std::move(copy.members), std::move(copy.tombstones),
                    hello->step,       record->epoch,           *joiner_key,
                    local_key,         now,                     record->seed_bytes(),
                    {}};
  bool not_recorded = false;
  if (commit) {
    // Captures by reference; this holds because the exchange is awaited in this frame before it
    // returns. The flag tells a refused commit apart from every other failure.
    in.commit = [&commit, &opening, &not_recorded] {
      const bool recorded = commit(HostOutcome{identity::public_key_hex(opening.joiner_key), opening.hello.subnet,
                                               opening.hello.intro});
      not_recorded = !recorded;
      return recorded;
    };
  }
  auto exchange = responder_exchange(bi->send, bi->recv, std::move(in));
  auto exchanged = co_await std::move(exchange);

  // Checked after the exchange returns: a dropped ceremony tells the limiter neither success nor
  // failure.
  const bool dropped = co_await cancelled();
  if (dropped) co_return fail(PairingError::io("ceremony dropped"));
  if (!exchanged) {
    // A joiner that proved the code is not barred because the host could not record it.
    if (not_recorded) {
      limiter.success(hello->subnet);
    } else {
      // Any other failure after admission counts against the subnet, including a wrong code and a
      // broken stream.
      limiter.failure(hello->subnet, now);
    }
    co_return fail(exchanged.error());
  }
  // The outcome repeats what the commit saw: the joiner's key as hex, the subnet and the intro
  // from its Hello.
  limiter.success(hello->subnet);
  co_return HostOutcome{identity::public_key_hex(*joiner_key), hello->subnet, hello->intro};
}

}  // namespace qev::net::pairing::wire
