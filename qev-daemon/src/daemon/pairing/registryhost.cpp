#include "daemon/pairing/registryhost.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "proto/diag.hpp"
#include "store/atomic.hpp"
#include "store/docfile.hpp"
#include "store/filelock.hpp"
#include "store/json.hpp"
#include "store/text.hpp"

namespace qev::registryhost {

namespace {

// The first n Unicode characters of a UTF-8 text (all of it when shorter).
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The eviction list as an ordered set; a missing file, or content that is not a JSON array of
// strings, gives the empty set (the latter set aside first, so nothing is lost). None when the
// file exists but cannot be read: it is then not rewritten.
std::optional<std::set<std::string>> read_evict_list(const std::filesystem::path& meta) {
  std::set<std::string> out;
  docfile::Read found = docfile::read(meta, text::Links::Refuse);
  if (found.kind == docfile::Read::Kind::Missing) return out;
  if (found.kind == docfile::Read::Kind::Unreadable) return std::nullopt;
  auto node = json::parse(found.text);
  bool ok = node && node->is(json::Node::Kind::Array);
  if (ok) {
    for (const auto& item : node->items) {
      if (!item.is(json::Node::Kind::String)) {
        ok = false;
        break;
      }
      out.insert(item.text);
    }
  }
  if (ok) return out;
  if (!docfile::set_aside(meta, found.text)) return std::nullopt;
  return std::set<std::string>{};
}

// Writes nothing the reader would refuse for its size.
void write_text(const std::filesystem::path& path, const json::Value& doc) {
  auto text = docfile::pretty_bytes(path, doc);
  if (!text) return;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  (void)write_atomic(path, bytes);
}

}  // namespace

bool is_plain_name(std::string_view subnet) {
  if (subnet.empty() || subnet == "." || subnet == "..") return false;
  return subnet.find('/') == std::string_view::npos && subnet.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> entry_path(const std::filesystem::path& folder, std::string_view subnet) {
  if (!is_plain_name(subnet)) return std::nullopt;
  return folder / (std::string(subnet) + ".json");
}

std::filesystem::path evict_meta_path(const std::filesystem::path& folder) { return folder / "repair-evict.meta"; }

std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

FileOps FileOps::real() {
  FileOps ops;
  ops.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) -> std::expected<void, IoError> {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(IoError::from_errno(errno, "rename " + from.string() + " -> " + to.string()));
    }
    return {};
  };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return ops;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  static const FileOps real = FileOps::real();
  return write_atomic_with(path, bytes, real);
}

std::expected<void, IoError> write_atomic_with(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                               const FileOps& ops) {
  // The temporary name is fixed, so writers of one target, in any process, take turns.
  auto turn = filelock::DocumentLock::acquire(path);
  if (!turn) return std::unexpected(std::move(turn.error()));
  const std::filesystem::path tmp = temp_path(path);
  if (auto w = atomic::write_temp(tmp, path, bytes); !w) return w;
  std::expected<void, IoError> last;
  for (int attempt = 0; attempt < kRenameTries; ++attempt) {
    last = ops.rename(tmp, path);
    if (last) {
      atomic::flush_folder_after_rename(path);
      return {};
    }
    if (attempt + 1 < kRenameTries) ops.sleep(kFirstPause * (1 << attempt));
  }
  return last;
}

std::vector<std::string> old_keys(const net::registry::SubnetRegistry& registry, const Intro& intro,
                                  std::string_view new_key) {
  std::vector<std::string> out;
  for (const auto& [id, instances] : registry.by_id) {
    for (const auto& inst : instances) {
      if (inst.node == new_key) continue;
      if (!inst.node_label || *inst.node_label != intro.label) continue;
      if (!inst.machine_id || *inst.machine_id != intro.machine_id) continue;
      if (std::find(out.begin(), out.end(), inst.node) == out.end()) out.push_back(inst.node);
    }
  }
  return out;
}

uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void record_machine(roster::RosterStore& roster, std::string_view subnet, std::string_view new_key,
                    const Intro& intro, const std::filesystem::path& folder) {
  // A subnet name that would not name one file in the folder is treated like a missing file.
  auto path = entry_path(folder, subnet);
  if (!path) return;
  // Each file's read, change and write is one step for every host of every process; a lock
  // that cannot be had skips the update like an unreadable file.
  auto registry_turn = filelock::DocumentLock::acquire(*path);
  if (!registry_turn) return;
  docfile::Read found = docfile::read(*path, text::Links::Refuse);
  if (found.kind != docfile::Read::Kind::Text) return;
  auto registry = net::registry::SubnetRegistry::from_json_text(found.text);
  if (!registry) return;

  const std::vector<std::string> old = old_keys(*registry, intro, new_key);
  if (old.empty()) return;

  for (const auto& key : old) {
    roster.tombstone(subnet, key, std::to_string(now_secs()));
    diag::emit("MACHINE_REKEYED:{} machine '{}' (id {}\u2026): last seen as {}\u2026, now presents {}\u2026 "
               "(roster tombstoned \u2014 awareness only, not a block)",
               subnet, intro.label, first_chars(intro.machine_id, 8), first_chars(key, 8), first_chars(new_key, 8));
  }

  (void)registry->remove_nodes(old);
  write_text(*path, registry->to_json());

  const std::filesystem::path meta = evict_meta_path(folder);
  auto meta_turn = filelock::DocumentLock::acquire(meta);
  if (!meta_turn) return;
  auto evicted = read_evict_list(meta);
  if (!evicted) return;  // unreadable: never written over
  evicted->insert(old.begin(), old.end());
  json::Value list = json::Value::array();
  for (const auto& key : *evicted) list.push_back(key);
  write_text(meta, list);
}

}  // namespace qev::registryhost
