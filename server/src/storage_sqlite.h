#pragma once

#include <filesystem>
#include <memory>

#include "storage.h"

namespace halvenor::server {

// SQLite in `file` (created with its folder when missing): WAL mode, one transaction per write,
// the schema brought to the current version at opening. One connection, used by one request at a
// time; a family's server serves a handful of devices. Throws StorageError when the file cannot
// be opened or migrated.
std::unique_ptr<Storage> open_sqlite_storage(const std::filesystem::path& file);

}  // namespace halvenor::server
