#pragma once
// The pairing protocol on one bidirectional stream: 4-byte big-endian length frames whose body
// starts with a message tag, the messages, and the host (responder) side of the ceremony.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/endpoint.hpp"
#include "net/pairing/ratelimit.hpp"
#include "net/pairing/spake.hpp"
#include "net/rt/rt.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace qev::net::pairing::wire {

using Bytes = std::vector<uint8_t>;

// Frame bodies and bytes fields are at most this long.
inline constexpr size_t MAX_FRAME_LEN = 65536;
inline constexpr size_t MAX_FIELD_LEN = 65536;
// An intro's label and machine id, each: a machine name and a 64-digit hash need far less.
// What a joiner puts there lands in the roster file for good, so a Hello with more is refused
// ("intro label longer than 256 bytes", "intro machine id longer than 256 bytes").
inline constexpr size_t MAX_INTRO_FIELD_LEN = 256;
inline constexpr size_t TAG_LEN = 32;
inline constexpr size_t TOTP_SEED_LEN = 20;

using Tag = std::array<uint8_t, TAG_LEN>;
using Seed = std::array<uint8_t, TOTP_SEED_LEN>;

// What the joiner tells about its machine in Hello.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

// Codes the host puts into Abort.reason; 0 is never sent.
enum class AbortReason : uint8_t {
  Busy = 1,
  RateLimited = 2,
  StepWindow = 3,
  UnknownSubnet = 4,
  Failed = 5,
};

// The error of every pairing operation.
class PairingError {
 public:
  struct Io {
    std::string text;
  };
  struct Protocol {
    std::string text;
  };
  struct Refused {
    ratelimit::RateLimitError error;
  };
  struct StepWindow {};
  struct UnknownSubnet {
    std::string subnet;
  };
  struct Spake {
    spake::SpakeError error;
  };
  using Value = std::variant<Io, Protocol, Refused, StepWindow, UnknownSubnet, Spake>;

  static PairingError io(std::string text) { return PairingError(Io{std::move(text)}); }
  static PairingError protocol(std::string text) { return PairingError(Protocol{std::move(text)}); }
  static PairingError refused(ratelimit::RateLimitError e) { return PairingError(Refused{std::move(e)}); }
  static PairingError step_window() { return PairingError(StepWindow{}); }
  static PairingError unknown_subnet(std::string subnet) { return PairingError(UnknownSubnet{std::move(subnet)}); }
  static PairingError spake(spake::SpakeError e) { return PairingError(Spake{std::move(e)}); }

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  std::string message() const;

 private:
  explicit PairingError(Value v) : value_(std::move(v)) {}
  Value value_;
};

template <class T>
using Result = std::expected<T, PairingError>;

// The decoded messages, declared in this order (the wire tag is not the index: Abort is 0,
// every other kind is its index plus one).
struct Hello {
  std::string subnet;
  uint64_t step = 0;
  std::optional<Intro> intro;
};
struct Announce {
  uint64_t epoch = 0;
};
struct Spake1 {
  Bytes msg;
};
struct Spake2 {
  Bytes msg;
  Tag tag{};
};
struct Confirm {
  Tag tag{};
};
struct Done {
  bool ok = false;
};
struct SeedMsg {
  Seed seed{};
  uint64_t epoch = 0;
  roster::RosterStore roster;
};
struct Abort {
  uint8_t reason = 0;
  uint64_t retry_after_secs = 0;
};

enum class Tags : uint8_t { Abort = 0, Hello = 1, Announce = 2, Spake1 = 3, Spake2 = 4, Confirm = 5, Done = 6, Seed = 7 };

struct PairMsg {
  std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, SeedMsg, Abort> value;
  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
  std::string_view kind() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  V* get() {
    return std::get_if<V>(&value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
};

// A reader over one frame body; it owns nothing and the body outlives it.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> body) : body_(body) {}
  // The next n bytes; "frame truncated" (position unchanged) when fewer remain.
  [[nodiscard]] Result<std::span<const uint8_t>> take(size_t n);
  [[nodiscard]] size_t remaining() const { return pos_ >= body_.size() ? 0 : body_.size() - pos_; }
  [[nodiscard]] Result<uint8_t> read_byte();
  [[nodiscard]] Result<uint64_t> read_u64();
  [[nodiscard]] Result<Tag> read_tag();
  // u32 length n (at most 65,536), then n bytes.
  [[nodiscard]] Result<Bytes> read_bytes();
  [[nodiscard]] size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

[[nodiscard]] bool is_utf8(std::span<const uint8_t> bytes);
// The bytes as UTF-8 text, or "{name} not utf-8".
[[nodiscard]] Result<std::string> text_field(std::span<const uint8_t> bytes, std::string_view name);

[[nodiscard]] Result<PairMsg> decode_msg(std::span<const uint8_t> body);
// The roster trailer of Seed; entries and tombstones carry an empty subnet.
[[nodiscard]] Result<roster::RosterStore> decode_roster(Cursor& cursor);
// "expected {wanted}, got {kind of msg}".
[[nodiscard]] PairingError unexpected(std::string_view wanted, PairMsg msg);

void put_bytes(Bytes& out, std::span<const uint8_t> bytes);
void put_bytes(Bytes& out, std::string_view text);

[[nodiscard]] Bytes encode_announce(uint64_t epoch);
[[nodiscard]] Bytes encode_spake2(std::span<const uint8_t> msg, const Tag& tag);
[[nodiscard]] Bytes encode_done(bool ok);
[[nodiscard]] Bytes encode_seed(const Seed& seed, uint64_t epoch, std::span<const roster::RosterEntry> members,
                                std::span<const roster::Tombstone> tombstones);
[[nodiscard]] Bytes encode_abort(uint8_t reason, uint64_t retry_after_secs);
[[nodiscard]] inline Bytes encode_abort(AbortReason reason, uint64_t retry_after_secs) {
  return encode_abort(static_cast<uint8_t>(reason), retry_after_secs);
}

// The Seed body for one subnet's roster, cut when it would not fit in one frame. The rule:
// the entry of `keep_hex` (the host itself) is taken first, then the other members in roster
// order, then the tombstones in roster order; each list stops at its first entry that no
// longer fits, so what is sent is the host's entry plus a prefix of each list. A joiner learns
// the rest through the roster exchange once it is a member. A roster that fits is sent
// unchanged, byte for byte.
struct SeedBody {
  Bytes body;
  size_t members_sent = 0;
  size_t tombstones_sent = 0;
};
[[nodiscard]] SeedBody fit_seed(const Seed& seed, uint64_t epoch, std::span<const roster::RosterEntry> members,
                                std::span<const roster::Tombstone> tombstones, std::string_view keep_hex,
                                size_t limit = MAX_FRAME_LEN);

// One frame from the stream: the length is checked before anything more is read.
[[nodiscard]] rt::Task<Result<PairMsg>> read_frame(const endpoint::RecvStream& recv);
// The length in one whole write, then the body in a second. A body the reader would refuse
// (empty, or over 65,536 bytes) is not written: "frame length {} out of range".
[[nodiscard]] rt::Task<Result<void>> write_frame(const endpoint::SendStream& send, std::span<const uint8_t> body);
// An Abort frame, then finish (its result ignored); a failed write leaves the stream unfinished.
[[nodiscard]] rt::Task<Result<void>> send_abort(const endpoint::SendStream& send, AbortReason reason,
                                                uint64_t retry_after_secs);

// totp::code(seed, step, 6) as exactly six decimal digits.
[[nodiscard]] std::string ceremony_code(const Seed& seed, uint64_t step);

// ---- the responder ceremony ----

// What a successful ceremony hands the pairing host.
struct HostOutcome {
  std::string joiner_hex;
  std::string subnet;
  std::optional<Intro> intro;
};

// What the host holds once the joiner spoke: the pairing stream, the joiner's key and its Hello.
struct Opening {
  endpoint::BiStream stream;
  identity::PublicKey joiner_key;
  Hello hello;
};

// The ceremony up to the Hello: accept the stream, take the joiner's key, read the first frame
// (which must be a Hello). Nothing is sent and no limiter is involved; the caller bounds it.
[[nodiscard]] rt::Task<Result<Opening>> await_hello(endpoint::Connection connection);
// The same, on a stream the caller has already accepted.
[[nodiscard]] rt::Task<Result<Opening>> read_hello(endpoint::Connection connection, endpoint::BiStream stream);

// Called once the joiner's confirmation matched and its Seed is built to fit, before Done:
// records the joiner and says whether that worked. On false the joiner is answered Done false
// and the ceremony fails with "joiner not recorded" (the limiter counts it as a success: the
// joiner proved the code); on true Done true and the Seed follow.
using Commit = std::function<bool(const HostOutcome&)>;

// The values the second phase works with, gathered by the first.
struct ExchangeInputs {
  std::string subnet;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  uint64_t joiner_step = 0;
  uint64_t epoch = 0;
  identity::PublicKey joiner_key;
  identity::PublicKey host_key;
  uint64_t now = 0;
  std::optional<Seed> seed;
  // Before Done true; see Commit. Empty: nothing to record.
  std::function<bool()> commit;
};

// The host's side of one pairing on an established "qev-core/pair/0" connection. The limiter
// is used exclusively for the whole call; the caller bounds it in time and may drop it.
[[nodiscard]] rt::Task<Result<HostOutcome>> responder_ceremony(endpoint::Connection connection,
                                                               identity::PublicKey local_key,
                                                               const subnet::SubnetStore& subnets,
                                                               const roster::RosterStore& roster,
                                                               ratelimit::RateLimiter& limiter, uint64_t now);
// The same once the Hello is in: `now` is the ceremony clock when it arrived, and `commit`
// (when set) records the joiner before Done true is sent.
[[nodiscard]] rt::Task<Result<HostOutcome>> responder_ceremony(Opening opening, identity::PublicKey local_key,
                                                               const subnet::SubnetStore& subnets,
                                                               const roster::RosterStore& roster,
                                                               ratelimit::RateLimiter& limiter, uint64_t now,
                                                               Commit commit = {});
// The second phase, entered once the limiter admitted the ceremony: window, Announce, SPAKE2,
// confirmation, the Seed built to fit, the commit, Done and Seed.
[[nodiscard]] rt::Task<Result<void>> responder_exchange(endpoint::SendStream send, endpoint::RecvStream recv,
                                                        ExchangeInputs in);

}  // namespace qev::net::pairing::wire
