/*
 * Encrypts byte strings with AES-256-GCM under a per-user key kept in a file, and turns them back.
 * protect() loads that key, making and publishing a new one if the file does not exist, and
 * returns one self-contained blob; unprotect() checks the blob's shape, reads the existing key and
 * hands out clear bytes only once the tag has matched. The key file is the sole state the two
 * share, so a blob opens only while the same key is in place. Failures come back as Result texts,
 * and key bytes are wiped on every path.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/environment.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/posix_support.h"

namespace halvenor::platform {
namespace {

// A blob is the version byte, the nonce, the cipher text and the tag, in that order. GCM does not
// pad, so 5 clear bytes give 1 + 12 + 5 + 16 = 34 bytes. Changing any of these sizes makes blobs
// already stored unreadable.
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr unsigned char blob_version = 0x01;
// OpenSSL takes lengths as int; longer input goes through in pieces of this size.
constexpr std::size_t chunk_size = std::size_t{1} << 30;

// Key material, wiped when it goes out of scope so that it does not linger in freed memory.
struct Key {
  unsigned char bytes[key_size] = {};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // OPENSSL_cleanse() is used because a plain memset() just before the object dies may be
  // optimised away.
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Holds null when OpenSSL cannot allocate a context, so callers test it before the first use.
CipherContext new_context() {
  return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes_of(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

// Reads exactly one key's worth; a file of any other length is refused, not padded or cut.
Result<void> read_key(const std::filesystem::path& path, Key& key) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Result<void>::failure("cannot read the secret key " + path.string() + ": " +
                                 errno_text(errno));
  }
  // The spare byte is what reveals a file that is too long: it fills the buffer to 33 and fails
  // the size test, without the rest being read.
  unsigned char buffer[key_size + 1];
  std::size_t size = 0;
  int error_number = 0;
  while (size < sizeof buffer) {
    ssize_t count = ::read(fd.get(), buffer + size, sizeof buffer - size);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_number = errno;
      break;
    }
    if (count == 0) {
      break;
    }
    size += static_cast<std::size_t>(count);
  }
  fd.reset();
  Result<void> result = Result<void>::success();
  if (error_number != 0) {
    result = Result<void>::failure("cannot read the secret key " + path.string() + ": " +
                                   errno_text(error_number));
  } else if (size != key_size) {
    result = Result<void>::failure("the secret key " + path.string() + " is damaged (wrong size)");
  } else {
    std::copy(buffer, buffer + key_size, key.bytes);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return result;
}

// Creates the missing directories of the path for this user only; existing ones keep their mode.
Result<void> make_private_directories(const std::filesystem::path& directory) {
  // Grows by one component per round: for "/a/b" it is "/", then "/a", then "/a/b". Directories
  // already there answer EEXIST and are passed over.
  std::filesystem::path partial;
  for (const std::filesystem::path& part : directory) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      continue;
    }
    // Saved first, because the stat() below may overwrite errno.
    int error_number = errno;
    struct stat info {};
    if (error_number == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      continue;
    }
    // The name exists but is not a usable directory, so "Not a directory" tells the user more than
    // "File exists" would.
    if (error_number == EEXIST) {
      error_number = ENOTDIR;
    }
    return Result<void>::failure("cannot create " + partial.string() + ": " +
                                 errno_text(error_number));
  }
  return Result<void>::success();
}

// Makes a new key and publishes it with link(), which never replaces an existing file: when
// two processes race, one link wins and the other reads the winner's key.
Result<void> create_key(const std::filesystem::path& path, Key& key) {
  auto failure = [&](int error_number) {
    return Result<void>::failure("cannot create the secret key " + path.string() + ": " +
                                 errno_text(error_number));
  };
  if (!path.parent_path().empty()) {
    if (Result<void> made = make_private_directories(path.parent_path()); !made) {
      return made;
    }
  }
  // Kept apart from `key` until the file is published, since another process may win and this one
  // is then discarded.
  Key fresh;
  if (RAND_bytes(fresh.bytes, static_cast<int>(key_size)) != 1) {
    return Result<void>::failure("cannot create the secret key: no random numbers available");
  }

  // Tells apart threads of one process creating keys at the same time; the process id tells apart
  // processes.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path temporary;
  FileDescriptor fd;
  // Only a name already in use, such as one left by an earlier process with the same id, is worth
  // another try. Other errors end the loop with errno still set for the report below.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temporary = path;
    temporary += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) {
      break;
    }
  }
  if (!fd.valid()) {
    return failure(errno);
  }
  int error_number = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;  // whatever the umask
  if (error_number == 0) {
    error_number = write_all(fd.get(), fresh.bytes, key_size);
  }
  // The contents must reach the disk before link() gives them the final name, or a crash could
  // leave an incomplete key there.
  if (error_number == 0 && ::fsync(fd.get()) != 0) {
    error_number = errno;
  }
  if (int closed = fd.close(); closed != 0 && error_number == 0) {
    error_number = closed;
  }
  if (error_number == 0 && ::link(temporary.c_str(), path.c_str()) != 0) {
    error_number = errno;
  }
  ::unlink(temporary.c_str());

  // Another process published first. Its key has to be used, as data protected with ours could not
  // be opened later.
  if (error_number == EEXIST) {
    return read_key(path, key);
  }
  if (error_number != 0) {
    return failure(error_number);
  }
  std::copy(fresh.bytes, fresh.bytes + key_size, key.bytes);
  sync_folder_of(path);  // best effort: the key is usable either way
  return Result<void>::success();
}

// Only a missing file leads to a new key. One that is damaged or unreadable is reported by
// read_key() and left alone, because replacing it would make every earlier blob impossible to
// open.
Result<void> load_or_create_key(const std::filesystem::path& path, Key& key) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return create_key(path, key);
  }
  return read_key(path, key);
}

}  // namespace

LinuxSecretProtector::LinuxSecretProtector(std::filesystem::path key_file)
    : key_file_(std::move(key_file)) {}

Result<std::string> LinuxSecretProtector::protect(std::string_view clear_bytes) {
  using R = Result<std::string>;
  Key key;
  if (Result<void> loaded = load_or_create_key(key_file_, key); !loaded) {
    return R::failure(loaded.error());
  }

  std::string blob(1 + nonce_size + clear_bytes.size() + tag_size, '\0');
  unsigned char* out = bytes_of(blob);
  out[0] = blob_version;
  unsigned char* nonce = out + 1;
  unsigned char* cipher_text = nonce + nonce_size;
  // A fresh nonce for each call: GCM loses its protection when one repeats under the same key. It
  // also makes equal inputs give different blobs.
  if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) {
    return R::failure("cannot protect data: no random numbers available");
  }

  const R encryption_failed = R::failure("cannot protect data: encryption failed");
  // The cipher is chosen first, then the nonce length, and only then are key and nonce set, since
  // the length decides how the nonce is read. An update with a null output authenticates its input
  // without encrypting it.
  CipherContext context = new_context();
  int length = 0;
  // The version byte is authenticated too, so that a blob cannot be passed off as another format.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, &blob_version, 1) != 1) {
    return encryption_failed;
  }
  std::size_t written = 0;
  // 2.5 GiB goes through as 1, 1 and 0.5 GiB. Empty input skips the loop and still gets a tag,
  // giving a blob of 29 bytes.
  for (std::size_t offset = 0; offset < clear_bytes.size(); offset += chunk_size) {
    int piece = static_cast<int>(std::min(chunk_size, clear_bytes.size() - offset));
    if (EVP_EncryptUpdate(context.get(), cipher_text + written, &length,
                          bytes_of(clear_bytes) + offset, piece) != 1) {
      return encryption_failed;
    }
    written += static_cast<std::size_t>(length);
  }
  // Adds no bytes in GCM but completes the tag, so it must come before GET_TAG.
  if (EVP_EncryptFinal_ex(context.get(), cipher_text + written, &length) != 1) {
    return encryption_failed;
  }
  written += static_cast<std::size_t>(length);
  if (written != clear_bytes.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                          cipher_text + written) != 1) {
    return encryption_failed;
  }
  return R::success(std::move(blob));
}

Result<std::string> LinuxSecretProtector::unprotect(std::string_view blob) {
  using R = Result<std::string>;
  // Also keeps the subtraction for cipher_size below from wrapping around.
  if (blob.size() < 1 + nonce_size + tag_size) {
    return R::failure("cannot unprotect data: it is too short");
  }
  if (bytes_of(blob)[0] != blob_version) {
    return R::failure("cannot unprotect data: unknown format version " +
                      std::to_string(bytes_of(blob)[0]));
  }
  Key key;
  // Never creates a key: a new one could not open an existing blob.
  if (Result<void> loaded = read_key(key_file_, key); !loaded) {
    return R::failure(loaded.error());
  }

  const unsigned char* nonce = bytes_of(blob) + 1;
  const unsigned char* cipher_text = nonce + nonce_size;
  const std::size_t cipher_size = blob.size() - 1 - nonce_size - tag_size;
  // SET_TAG takes a non-const pointer, so the tag is copied out of the caller's bytes.
  unsigned char tag[tag_size];
  std::copy(cipher_text + cipher_size, cipher_text + cipher_size + tag_size, tag);

  std::string clear(cipher_size, '\0');
  // Wipes what has been decrypted so far, which is unauthenticated until the final step succeeds.
  auto fail = [&clear](const std::string& why) {
    OPENSSL_cleanse(clear.data(), clear.size());
    return R::failure("cannot unprotect data: " + why);
  };
  CipherContext context = new_context();
  int length = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, &blob_version, 1) != 1) {
    return fail("decryption failed");
  }
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < cipher_size; offset += chunk_size) {
    int piece = static_cast<int>(std::min(chunk_size, cipher_size - offset));
    if (EVP_DecryptUpdate(context.get(), bytes_of(clear) + written, &length, cipher_text + offset,
                          piece) != 1) {
      return fail("decryption failed");
    }
    written += static_cast<std::size_t>(length);
  }
  // The expected tag must be set before the final call, which compares it with the computed one. A
  // mismatch looks the same for altered bytes and for a different key, hence the message naming
  // both.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag) !=
          1 ||
      EVP_DecryptFinal_ex(context.get(), bytes_of(clear) + written, &length) != 1) {
    return fail("it is damaged or was protected with another key");
  }
  return R::success(std::move(clear));
}

std::filesystem::path default_secret_key_path() {
  std::filesystem::path data_home;
  // A relative or empty value is ignored, as it would make the key's place depend on the working
  // directory.
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    data_home = *xdg;
  } else {
    data_home = home_directory() / ".local" / "share";
  }
  return data_home / "halvenor" / "secret.key";
}

}  // namespace halvenor::platform
