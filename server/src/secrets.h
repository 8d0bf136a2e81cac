#pragma once

// Passwords, tokens and their hashes, over libsodium.

#include <optional>
#include <string>
#include <string_view>

namespace halvenor::server {

// Argon2id with libsodium's interactive limits, in its own text form ("$argon2id$v=19$…").
// Nothing when the hash cannot be made (out of memory).
std::optional<std::string> hash_password(std::string_view password);
bool verify_password(std::string_view password, const std::string& stored_hash);

// `bytes` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// A password for the administrator: 16 letters and digits from an alphabet without look-alikes
// (no 0/O, 1/l/I), about 90 bits.
std::string generate_password();

// How a session token is kept: its BLAKE2b hash in hexadecimal, so that a copy of the database
// does not hand out sessions.
std::string token_hash(std::string_view token);

// Equal texts, in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace halvenor::server
