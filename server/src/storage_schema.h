#pragma once

// The tables both databases hold, and how their versions follow one another. Each step is run
// once, in order, inside the transaction that records the new version.

#include <string>
#include <vector>

#include "policy_rules.h"

namespace halvenor::server {

enum class SqlDialect { sqlite, postgres };

inline constexpr int kSchemaVersion = 1;

// The statements that bring a database from version `version - 1` to `version`.
std::vector<std::string> schema_step(int version, SqlDialect dialect);

// A policy as both databases store it: its JSON text. A stored text that cannot be read (a
// database edited by hand) gives the defaults for what it lacks.
std::string stored_policy_text(const DevicePolicy& policy);
DevicePolicy stored_policy(const std::string& text);

}  // namespace halvenor::server
