// Epoch and machine-id file contents: any bytes must read cleanly. The epoch value must agree
// with a plain reference parse, and trimming must stay inside the text and be idempotent.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/fatal.hpp"
#include "store/epoch.hpp"
#include "store/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view t = qev::text::trim(in);
  if (t.data() < in.data() || t.data() + t.size() > in.data() + in.size()) qev::fatal("trim left the text");
  const bool utf8 = qev::text::is_utf8(in);
  if (utf8 && qev::text::trim(t) != t) qev::fatal("trim is not idempotent");

  auto value = qev::epoch::parse(in);
  if (!utf8) {
    if (value) qev::fatal("epoch parsed from text that is not UTF-8");
    return 0;
  }
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t ref = 0;
  bool ref_ok = !digits.empty() && digits.front() != '+' && digits.front() != '-';
  if (ref_ok) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ref);
    ref_ok = ec == std::errc{} && end == digits.data() + digits.size();
  }
  if (ref_ok != value.has_value() || (value && *value != ref)) qev::fatal("epoch parse disagrees with the reference");
  return 0;
}
