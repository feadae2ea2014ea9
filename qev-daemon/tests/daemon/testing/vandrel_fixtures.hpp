#pragma once
// Shared pieces of the integration tests: in-memory rosters behind the hosts' hooks, the
// subnet provider, hosts in the loopback configuration and a polling wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/host/nethost.hpp"
#include "proto/identity.hpp"
#include "proto/sync.hpp"
#include "store/roster.hpp"

namespace vandrel {

using qev::nethost::MeshSubnet;
using qev::nethost::NetHost;
using qev::nethost::RosterHooks;
using qev::nethost::SubnetsProvider;

// One roster shared by the test thread and a host's hooks.
using SharedRoster = std::shared_ptr<qev::Mutex<qev::roster::RosterStore>>;

SharedRoster new_roster();
RosterHooks hooks_over(SharedRoster roster, std::string own_hex);
SubnetsProvider subnets_provider(std::vector<MeshSubnet> subnets);
MeshSubnet subnet_spec(const std::string& name, uint8_t seed_byte, uint64_t epoch);
NetHost start_host(const qev::identity::IdentityKey& identity, std::vector<MeshSubnet> subnets);
// Up to 400 probes, 5 ms apart.
bool wait_until(const std::function<bool()>& probe);
std::string hex_of(const qev::identity::IdentityKey& key);

}  // namespace vandrel
