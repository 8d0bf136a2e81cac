#include "update/update_sources.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace halvenor {
namespace {

constexpr std::string_view INSTALLER_PREFIXES[] = {"Halvenor_Setup-", "HalvenorAgent_Setup-"};
constexpr std::string_view INSTALLER_SUFFIX = ".exe";

std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(dot + 1);
  }
}

// A piece of a version number: decimal digits with blanks around them allowed.
std::optional<std::uint64_t> whole_number(std::string_view piece) {
  piece = trim(piece);
  if (piece.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = piece.data() + piece.size();
  const auto [stop, error] = std::from_chars(piece.data(), end, value);
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::string digits_of(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  return digits;
}

// The number part (before the first "-") and the label (after it), if there is one.
std::pair<std::string_view, std::optional<std::string_view>> split_label(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return {text, std::nullopt};
  }
  return {text.substr(0, dash), text.substr(dash + 1)};
}

// Major, minor and patch from the first three dotted pieces; nothing unless there are three
// readable ones.
std::optional<VersionKey> numbers_of(const std::vector<std::string_view>& pieces) {
  if (pieces.size() < 3) {
    return std::nullopt;
  }
  const auto major = whole_number(pieces[0]);
  const auto minor = whole_number(pieces[1]);
  const auto patch = whole_number(pieces[2]);
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  return VersionKey{*major, *minor, *patch, ""};
}

void remove_every(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

}  // namespace

VersionKey LocalNASSource::_parse_version(std::string_view version_str) {
  const auto [number_part, label] = split_label(version_str);
  const std::vector<std::string_view> pieces = split_at_dots(number_part);
  std::optional<VersionKey> key = numbers_of(pieces);
  if (!key) {
    return VersionKey{};
  }
  // A fourth dotted piece wins over the label; further pieces are ignored.
  if (pieces.size() >= 4) {
    key->build = digits_of(pieces[3]);
  } else if (label) {
    key->build = digits_of(*label);
  }
  return *key;
}

std::optional<VersionKey> LocalNASSource::_extract_version(std::string_view filename) {
  std::string rest(filename);
  for (const std::string_view prefix : INSTALLER_PREFIXES) {
    remove_every(rest, prefix);
  }
  remove_every(rest, INSTALLER_SUFFIX);
  const auto [number_part, label] = split_label(rest);
  // Unlike a version text, a fourth dotted piece of a file name is not a build key.
  std::optional<VersionKey> key = numbers_of(split_at_dots(number_part));
  if (key && label) {
    key->build = digits_of(*label);
  }
  return key;
}

std::string LocalNASSource::_format_version(const VersionKey& ver) {
  std::string text =
      std::to_string(ver.major) + "." + std::to_string(ver.minor) + "." + std::to_string(ver.patch);
  if (!ver.build.empty()) {
    text += "-" + ver.build;
  }
  return text;
}

bool LocalNASSource::_is_newer(const VersionKey& a, const VersionKey& b) {
  if (a.major != b.major) {
    return a.major > b.major;
  }
  if (a.minor != b.minor) {
    return a.minor > b.minor;
  }
  if (a.patch != b.patch) {
    return a.patch > b.patch;
  }
  // A release is newer than every pre-release or build of its own number.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty();
  }
  // Text order, a key that extends the other being the greater: keys of one length compare as
  // numbers, so date-and-time labels compare in time order.
  return a.build > b.build;
}

}  // namespace halvenor
