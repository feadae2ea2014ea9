#pragma once
// The local-client message wrapper: a kind name and the message record as a finished JSON
// object, serialized as {"protocol_version":1,"kind":...,"payload":...}.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qev::frame {

struct Envelope {
  // Sets protocol_version to 1.
  Envelope(std::string kind, nlohmann::ordered_json payload)
      : protocol_version(1), kind(std::move(kind)), payload(std::move(payload)) {}

  uint32_t protocol_version;
  std::string kind;
  nlohmann::ordered_json payload;

  // The JSON form, members in field order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

}  // namespace qev::frame
