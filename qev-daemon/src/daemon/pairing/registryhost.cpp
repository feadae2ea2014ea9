#include "daemon/pairing/registryhost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "proto/diag.hpp"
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

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err, "write " + path.string()));
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so a power cut leaves the old or the new content.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err, "fsync " + path.string()));
  }
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno, "close " + path.string()));
  return {};
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + folder.string()));
  std::expected<void, IoError> r;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    r = std::unexpected(IoError::from_errno(errno, "fsync " + folder.string()));
  }
  ::close(fd);
  return r;
}

// The eviction list as an ordered set; a missing file, or content that is not a JSON array of
// strings, gives the empty set (the latter set aside first, so nothing is lost). None when the
// file exists but cannot be read: it is then not rewritten.
std::optional<std::set<std::string>> read_evict_list(const std::filesystem::path& meta) {
  std::set<std::string> out;
  docfile::Read found = docfile::read(meta);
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

void write_text(const std::filesystem::path& path, const std::expected<std::string, std::string>& text) {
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
  // The temporary name is fixed, so writers of one target take turns.
  filelock::Guard turn(filelock::Space::Target, path);
  const std::filesystem::path tmp = temp_path(path);
  if (auto w = write_file(tmp, bytes); !w) return w;
  std::expected<void, IoError> last;
  for (int attempt = 0; attempt < kRenameTries; ++attempt) {
    last = ops.rename(tmp, path);
    if (last) return sync_folder(path);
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
  // Each file's read, change and write is one step for every host of the process.
  filelock::Guard registry_turn(filelock::Space::Document, *path);
  docfile::Read found = docfile::read(*path);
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
  write_text(*path, json::pretty(registry->to_json()));

  const std::filesystem::path meta = evict_meta_path(folder);
  filelock::Guard meta_turn(filelock::Space::Document, meta);
  auto evicted = read_evict_list(meta);
  if (!evicted) return;  // unreadable: never written over
  evicted->insert(old.begin(), old.end());
  json::Value list = json::Value::array();
  for (const auto& key : *evicted) list.push_back(key);
  write_text(meta, json::pretty(list));
}

}  // namespace qev::registryhost
