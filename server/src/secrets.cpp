/*
 * Hashes and checks passwords, draws random secrets and compares them, with libsodium doing the
 * cryptography. The functions that hash or draw first call ensure_sodium, which starts the library
 * once per process. Password hashes are salted, so the same password hashes differently each time;
 * token_hash gives the same text for the same token and can serve as a lookup key.
 */
#include "secrets.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace halvenor::server {

namespace {

void ensure_sodium() {
  // Initialised once even when several threads arrive together. sodium_init gives 1 when the
  // library already runs, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    throw std::runtime_error("libsodium cannot start");
  }
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex also writes a closing zero byte: 32 bytes need 65 characters, and pop_back
  // leaves 64.
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> hash_password(std::string_view password) {
  ensure_sodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::nullopt;
  }
  return std::string(hash);
}

bool verify_password(std::string_view password, const std::string& stored_hash) {
  ensure_sodium();
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
  ensure_sodium();
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  return hex_of(buffer.data(), buffer.size());
}

std::string generate_password() {
  ensure_sodium();
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  for (int i = 0; i < 16; ++i) {
    // randombytes_uniform picks each letter with equal chance, which a plain remainder would not.
    password += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return password;
}

std::string token_hash(std::string_view token) {
  ensure_sodium();
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return hex_of(hash, sizeof hash);
}

bool same_secret(std::string_view a, std::string_view b) {
  // sodium_memcmp compares one given length, so the sizes have to match first.
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace halvenor::server
