#pragma once

#include <memory>
#include <string>

#include "storage.h"

namespace halvenor::server {

// PostgreSQL through libpq, for a school or a hosted service: `connection` is a libpq connection
// string or URL ("postgresql://user@host/db", "host=/run/pg dbname=halvenor"). Several server
// processes may share one database; the schema is brought to the current version at opening,
// one server at a time. Throws StorageError when the database cannot be reached or migrated.
std::unique_ptr<Storage> open_postgres_storage(const std::string& connection);

}  // namespace halvenor::server
