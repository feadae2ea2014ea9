/*
 * Builds the envelope's JSON object with members in the order protocol_version, kind, payload,
 * which ordered_json keeps when serialized.
 */
#include "daemon/client/frame.hpp"

namespace qev::frame {

nlohmann::ordered_json Envelope::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["protocol_version"] = protocol_version;
  j["kind"] = kind;
  j["payload"] = payload;
  return j;
}

}  // namespace qev::frame
