/*
 * Turns policies and extension statuses into the text the databases hold and back again, and lists
 * the SQL that builds the tables. Reading is lenient: an unknown status or an unreadable policy
 * gives a default value, not an error. The table statements are written once, and only their
 * column types differ between SQLite and PostgreSQL.
 */
#include "storage_schema.h"

#include "storage.h"

namespace halvenor::server {

// These words go into the status column and queries compare against them as literals, so changing
// one would orphan the rows already written.
const char* extension_status_name(ExtensionStatus status) {
  switch (status) {
    case ExtensionStatus::approved:
      return "approved";
    case ExtensionStatus::denied:
      return "denied";
    case ExtensionStatus::pending:
      break;
  }
  return "pending";
}

// Text other than the two decided states, an empty string included, reads as pending.
ExtensionStatus extension_status_named(const std::string& name) {
  if (name == "approved") {
    return ExtensionStatus::approved;
  }
  if (name == "denied") {
    return ExtensionStatus::denied;
  }
  return ExtensionStatus::pending;
}

std::string stored_policy_text(const DevicePolicy& policy) {
  return to_json_text(policy_to_json(policy), JsonStyle::detail());
}

DevicePolicy stored_policy(const std::string& text) {
  const Result<Json> parsed = parse_json_text(text);
  if (!parsed) {
    return DevicePolicy{};
  }
  Result<DevicePolicy> policy = policy_from_json(parsed.value(), DevicePolicy{});
  return policy ? std::move(policy).value() : DevicePolicy{};
}

// Order counts within a step: devices comes first because later tables reference it.
std::vector<std::string> schema_step(int version, SqlDialect dialect) {
  const bool postgres = dialect == SqlDialect::postgres;
  const std::string serial =
      postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  // PostgreSQL's INTEGER has 32 bits, so times need BIGINT there; SQLite's INTEGER already holds
  // 64.
  const std::string whole = postgres ? "BIGINT" : "INTEGER";
  // REAL is double precision in SQLite but single in PostgreSQL.
  const std::string real = postgres ? "DOUBLE PRECISION" : "REAL";
  if (version == 1) {
    return {
        "CREATE TABLE devices (position " + serial +
            ", device_id TEXT NOT NULL UNIQUE, hardware_id TEXT NOT NULL UNIQUE,"
            " device_name TEXT NOT NULL, target_username TEXT NOT NULL, registered_at " +
            whole + " NOT NULL, last_heartbeat_at " + whole + ")",
        "CREATE TABLE policies (device_id TEXT PRIMARY KEY REFERENCES devices(device_id),"
        " body TEXT NOT NULL)",
        "CREATE TABLE usage_days (device_id TEXT NOT NULL REFERENCES devices(device_id),"
        " day TEXT NOT NULL, total_minutes " +
            real + " NOT NULL, PRIMARY KEY (device_id, day))",
        "CREATE TABLE extension_requests (id " + serial +
            ", device_id TEXT NOT NULL REFERENCES devices(device_id), day TEXT NOT NULL,"
            " requested_minutes INTEGER NOT NULL, status TEXT NOT NULL,"
            " granted_minutes INTEGER NOT NULL, requested_at " +
            whole + " NOT NULL, decided_at " + whole + ")",
        "CREATE INDEX extension_requests_by_device ON extension_requests (device_id, day)",
        "CREATE TABLE abnormal_events (id " + serial +
            ", device_id TEXT NOT NULL REFERENCES devices(device_id), event_type TEXT NOT NULL,"
            " detail TEXT NOT NULL, received_at " +
            whole + " NOT NULL)",
        "CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, csrf_token TEXT NOT NULL,"
        " expires_at " +
            whole + " NOT NULL)",
        "CREATE TABLE login_failures (client TEXT PRIMARY KEY, failures INTEGER NOT NULL,"
        " last_at " +
            whole + " NOT NULL)",
    };
  }
  // A version without a branch gives no statements, so raising kSchemaVersion alone would record a
  // new version over unchanged tables.
  return {};
}

}  // namespace halvenor::server
