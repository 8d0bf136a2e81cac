#include "platform/temporary_files.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace halvenor::platform {
namespace {

using NativeText = std::filesystem::path::string_type;

std::mutex in_flight_lock;
std::set<std::filesystem::path>& in_flight() {
  static std::set<std::filesystem::path> names;
  return names;
}

// The folder entries looked at per write: a folder filled with names (the configuration folder
// is the child's to write in) must not make every write slow. Leftovers past them stay.
constexpr int kMostEntriesScanned = 4096;
// No system here hands out process ids above 32 bits.
constexpr std::uint64_t kLargestProcessId = 0xFFFFFFFFu;

NativeText native(const char* ascii) {
  return std::filesystem::path(ascii).native();
}

NativeText temporary_prefix(const std::filesystem::path& target) {
  return native(".") + target.filename().native() + native(".tmp-");
}

std::filesystem::path beside(const std::filesystem::path& target, const NativeText& name) {
  const std::filesystem::path directory = target.parent_path();
  return directory.empty() ? std::filesystem::path(name) : directory / name;
}

// The process id in a temporary file's name, "{prefix}{id}-{counter}" with both numbers plain
// decimal digits; nothing for any other name.
std::optional<std::uint64_t> writer_of(const NativeText& name, const NativeText& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  const NativeText rest = name.substr(prefix.size());
  const std::size_t dash = rest.find(native("-"));
  if (dash == 0 || dash == NativeText::npos || dash > 10 || dash + 1 == rest.size()) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i == dash) {
      continue;
    }
    const auto c = rest[i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    if (i < dash) {
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (id == 0 || id > kLargestProcessId) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::filesystem::path reserve_temporary(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  const std::string number =
      std::to_string(this_process_id()) + "-" + std::to_string(counter.fetch_add(1));
  std::filesystem::path temporary =
      beside(target, temporary_prefix(target) + native(number.c_str()));
  std::lock_guard guard(in_flight_lock);
  in_flight().insert(temporary);
  return temporary;
}

void finish_temporary(const std::filesystem::path& temporary) {
  std::lock_guard guard(in_flight_lock);
  in_flight().erase(temporary);
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path directory = target.parent_path();
  const NativeText prefix = temporary_prefix(target);
  const std::uint64_t own_id = this_process_id();
  std::error_code error;
  std::filesystem::directory_iterator entries(
      directory.empty() ? std::filesystem::path(".") : directory, error);
  if (error) {
    return;
  }
  std::lock_guard guard(in_flight_lock);
  int scanned = 0;
  for (; entries != std::filesystem::directory_iterator() && !error; entries.increment(error)) {
    if (++scanned > kMostEntriesScanned) {
      break;
    }
    const NativeText name = entries->path().filename().native();
    const std::optional<std::uint64_t> writer = writer_of(name, prefix);
    if (!writer) {
      continue;
    }
    const std::filesystem::path temporary = beside(target, name);
    const bool abandoned =
        *writer == own_id ? in_flight().count(temporary) == 0 : process_has_ended(*writer);
    std::error_code kind_error;
    // A folder of that name is not ours and stays.
    if (abandoned && !std::filesystem::is_directory(entries->symlink_status(kind_error))) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
  }
}

}  // namespace halvenor::platform
