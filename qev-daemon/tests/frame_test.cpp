/*
 * Builds one envelope and checks that it reports version 1 and dumps protocol_version, kind and
 * payload in that order, with payload keys left unsorted.
 */
#include "daemon/client/frame.hpp"

#include <gtest/gtest.h>

TEST(Envelope, VersionOneAndMemberOrder) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["z"] = 1;
  payload["a"] = 2;
  qev::frame::Envelope env("net-stream-eof", payload);
  EXPECT_EQ(env.protocol_version, 1u);
  EXPECT_EQ(env.kind, "net-stream-eof");
  EXPECT_EQ(env.to_json().dump(), R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"z":1,"a":2}})");
}
