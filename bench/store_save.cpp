// The cost of one roster save (folder creation, pretty layout, atomic replace under the
// cross-process lock) in a given folder: prints the duration of each of N saves in nanoseconds, one per line, for
// store_save_compare.sh to pool and take medians of.
// Usage: bench-store_save <folder> [saves=100] [members=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/roster.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [saves] [members]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path target = std::filesystem::path(argv[1]) / "identity" / "roster.json";
  const int saves = argc > 2 ? std::atoi(argv[2]) : 100;
  const int count = argc > 3 ? std::atoi(argv[3]) : 20;
  qev::roster::RosterStore store;
  for (int i = 0; i < count; ++i) {
    std::string key(64, '0');
    key.replace(0, std::to_string(i).size(), std::to_string(i));
    store.upsert_parts("home", key, "machine-" + std::to_string(i), std::string(64, 'a'), std::nullopt,
                       "1765800000", static_cast<uint64_t>(i));
  }
  for (int i = 0; i < saves; ++i) {
    store.members[0].last_seen = std::to_string(1765800000 + i);  // each save writes new bytes
    auto start = std::chrono::steady_clock::now();
    auto saved = store.save_to(target);
    auto took = std::chrono::steady_clock::now() - start;
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().message().c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  }
  return 0;
}
