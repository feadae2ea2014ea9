#pragma once
// Shared by the pairing host's tests: whole-file reads and writes of a data folder, and a
// standard-error tap for the pairing host's own lines.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "stderr_tap.hpp"

namespace qev::pairing_test {

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The pairing host's lines only: every started host also runs the rendezvous advertiser,
// whose PAIR_MEET_ lines are tested with it.
class StderrTap : public qev::tap::StderrTap {
 public:
  StderrTap() : qev::tap::StderrTap("PAIR_MEET_") {}
};

}  // namespace qev::pairing_test
