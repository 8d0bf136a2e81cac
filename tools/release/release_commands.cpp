#include "release_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "update/release_manifest.h"
#include "update/release_signing.h"
#include "update/update_sources.h"

namespace halvenor::release {
namespace {

// A key file is one line of digits; anything much larger is not one.
constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

constexpr std::array<std::string_view, 2> INSTALLER_PREFIXES = {"Halvenor_Setup-",
                                                                "HalvenorAgent_Setup-"};
constexpr std::array<std::string_view, 2> INSTALLER_SUFFIXES = {".exe", ".deb"};

std::string name_of(const std::filesystem::path& path) {
  return path_to_utf8(path);
}

std::string errno_text(int error_number) {
  return std::strerror(error_number);
}

// Creates `path` with `mode` and writes `text` into it, all or nothing. The file is created with
// its final mode, so that a secret key is never readable by others, not even for a moment, and
// an existing file is never replaced.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error_number = errno;
    return Result<void>::failure(
        "cannot create " + name_of(path) + ": " +
        (error_number == EEXIST ? std::string("it already exists") : errno_text(error_number)));
  }
  const auto fail = [&](int error_number) {
    ::close(fd);
    ::unlink(path.c_str());
    return Result<void>::failure("cannot write " + name_of(path) + ": " + errno_text(error_number));
  };
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) {
    return fail(errno);
  }
  if (::close(fd) != 0) {
    const int error_number = errno;
    ::unlink(path.c_str());
    return Result<void>::failure("cannot write " + name_of(path) + ": " + errno_text(error_number));
  }
  return Result<void>::success();
}

// An installer in the release folder: "Halvenor_Setup-" or "HalvenorAgent_Setup-", the version,
// ".exe" or ".deb", with these capitals exactly.
struct Installer {
  std::string filename;
  std::string version;  // as the name writes it
  VersionKey key;
  bool windows = false;
};

std::optional<Installer> installer_named(const std::string& filename) {
  for (const std::string_view prefix : INSTALLER_PREFIXES) {
    for (const std::string_view suffix : INSTALLER_SUFFIXES) {
      if (filename.size() <= prefix.size() + suffix.size() || !filename.starts_with(prefix) ||
          !filename.ends_with(suffix)) {
        continue;
      }
      std::string version =
          filename.substr(prefix.size(), filename.size() - prefix.size() - suffix.size());
      // The folder scan reads versions from ".exe" names; a ".deb" of the same version reads alike.
      const std::optional<VersionKey> key =
          LocalNASSource::_extract_version(std::string(prefix) + version + ".exe");
      if (!key) {
        return std::nullopt;
      }
      return Installer{filename, std::move(version), *key, suffix == ".exe"};
    }
  }
  return std::nullopt;
}

// Whether `a` goes into the manifest rather than `b`: the newer version; of one version, the
// Windows installer (the agent's own platform), then the first name in byte order, so that the
// choice never depends on the order the folder lists its files in.
bool preferred(const Installer& a, const Installer& b) {
  if (LocalNASSource::_is_newer(a.key, b.key)) {
    return true;
  }
  if (LocalNASSource::_is_newer(b.key, a.key)) {
    return false;
  }
  if (a.windows != b.windows) {
    return a.windows;
  }
  return a.filename < b.filename;
}

}  // namespace

Result<void> keygen(const std::filesystem::path& folder, std::ostream& out) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return Result<void>::failure("cannot create " + name_of(folder) + ": " + error.message());
  }
  const std::filesystem::path secret_path = folder / SECRET_KEY_FILE;
  const std::filesystem::path public_path = folder / PUBLIC_KEY_FILE;
  // Both names are checked before anything is written, so that a refusal leaves the folder as
  // it was. A release key is made once; replacing it would orphan every agent built with it.
  for (const std::filesystem::path& path : {secret_path, public_path}) {
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (status.type() != std::filesystem::file_type::not_found) {
      return Result<void>::failure(name_of(path) +
                                   " already exists; keygen never replaces a release key");
    }
  }

  const Result<ReleaseKeyPair> pair = make_release_key_pair();
  if (!pair) {
    return Result<void>::failure(pair.error());
  }
  const std::string public_text = release_hex_text(pair.value().public_key);
  Result<void> written =
      write_new_file(secret_path, release_hex_text(pair.value().secret_key) + "\n", 0600);
  if (!written) {
    return written;
  }
  written = write_new_file(public_path, public_text + "\n", 0644);
  if (!written) {
    // Without its public half the secret key could not be used; the next keygen starts afresh.
    ::unlink(secret_path.c_str());
    return written;
  }

  out << "Wrote " << name_of(secret_path) << " (the secret key: keep it private and offline) and "
      << name_of(public_path) << ".\n"
      << "Public key: " << public_text << "\n"
      << "Build the agent with it as the build setting HALVENOR_RELEASE_PUBLIC_KEY:\n"
      << "  cmake --preset windows -DHALVENOR_RELEASE_PUBLIC_KEY=" << public_text << "\n";
  return Result<void>::success();
}

Result<void> sign(const std::filesystem::path& key_file, const std::filesystem::path& file,
                  std::ostream& out) {
  const Result<std::string> key_text = platform::read_regular_file(key_file, MAX_KEY_FILE_BYTES);
  if (!key_text) {
    return Result<void>::failure(key_text.error());
  }
  if (parse_release_public_key(key_text.value())) {
    return Result<void>::failure(name_of(key_file) +
                                 " holds a public key; sign with the secret key (" +
                                 SECRET_KEY_FILE + ")");
  }
  const Result<ReleaseSecretKey> key = parse_release_secret_key(key_text.value());
  if (!key) {
    return Result<void>::failure("malformed key file " + name_of(key_file) + ": " + key.error());
  }

  const Result<std::string> signature = sign_release_file(file, key.value());
  if (!signature) {
    return Result<void>::failure(signature.error());
  }
  std::filesystem::path signature_path = file;
  signature_path += ".sig";
  const Result<void> written = platform::replace_text_file(signature_path, signature.value());
  if (!written) {
    return written;
  }
  out << "Wrote " << name_of(signature_path) << "\n";
  return Result<void>::success();
}

Result<void> manifest(const std::filesystem::path& folder, std::ostream& out, std::ostream& err) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    return Result<void>::failure("cannot read " + name_of(folder) + ": " + error.message());
  }
  std::optional<Installer> newest;
  std::size_t count = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    if (!entry.is_regular_file(error)) {
      continue;
    }
    std::optional<Installer> installer = installer_named(name_of(entry.path().filename()));
    if (!installer) {
      continue;
    }
    ++count;
    if (!newest || preferred(*installer, *newest)) {
      newest = std::move(installer);
    }
  }
  if (!newest) {
    return Result<void>::failure("no installer in " + name_of(folder) +
                                 " (names like Halvenor_Setup-1.2.3.exe or "
                                 "HalvenorAgent_Setup-1.2.3.deb)");
  }

  const std::filesystem::path installer_path = folder / path_from_utf8(newest->filename);
  const Result<std::string> sha256 = file_sha256(installer_path);
  if (!sha256) {
    return Result<void>::failure(sha256.error());
  }
  const std::filesystem::path manifest_path = folder / "latest.json";
  const Result<void> written = platform::replace_text_file(
      manifest_path, write_release_manifest(newest->version, newest->filename, sha256.value()));
  if (!written) {
    return written;
  }
  out << "Wrote " << name_of(manifest_path) << ": " << newest->filename << ", version "
      << newest->version << " (read as " << LocalNASSource::_format_version(newest->key)
      << "), the newest of " << count << (count == 1 ? " installer" : " installers") << "\n";
  if (!std::filesystem::exists(installer_path.string() + ".sig", error)) {
    err << "Warning: " << newest->filename
        << ".sig is missing; agents with a release key refuse the installer without it "
           "(halvenor-release sign)\n";
  }
  return Result<void>::success();
}

}  // namespace halvenor::release
