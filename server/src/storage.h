#pragma once

// Everything the server keeps, behind one interface that SQLite (a family's own machine) and
// PostgreSQL (a school or a hosted service) both implement. The server keeps no state of its own
// between requests: sessions and login throttling live here too, so several server processes can
// share one PostgreSQL database.
//
// Times are whole seconds since 1970 (UTC); days are service days, "YYYY-MM-DD". Every operation
// is one transaction; a failure throws StorageError, which the HTTP layer answers with 500.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "policy_rules.h"

namespace halvenor::server {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Device {
  std::string device_id;
  std::string hardware_id;
  std::string device_name;
  std::string target_username;
  std::int64_t registered_at = 0;
  std::optional<std::int64_t> last_heartbeat_at;
};

enum class ExtensionStatus { pending, approved, denied };
const char* extension_status_name(ExtensionStatus status);
// The status of a stored name; anything unknown is pending.
ExtensionStatus extension_status_named(const std::string& name);

struct ExtensionRequest {
  std::int64_t id = 0;
  std::string device_id;
  std::string day;  // the service day it was asked on, which a grant applies to
  int requested_minutes = 0;
  ExtensionStatus status = ExtensionStatus::pending;
  int granted_minutes = 0;
  std::int64_t requested_at = 0;
  std::optional<std::int64_t> decided_at;
};

struct AbnormalEvent {
  std::int64_t id = 0;
  std::string device_id;
  std::string event_type;
  std::string detail;
  std::int64_t received_at = 0;
};

struct Session {
  std::string csrf_token;
  std::int64_t expires_at = 0;
};

struct LoginFailures {
  int count = 0;
  std::int64_t last_at = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Devices. A hardware identifier registered again gets the device it already has (its name and
  // user brought up to date); a new one gets `new_device_id`.
  virtual Device register_device(const std::string& hardware_id, const std::string& device_name,
                                 const std::string& target_username,
                                 const std::string& new_device_id, std::int64_t now) = 0;
  virtual std::optional<Device> device_by_hardware_id(const std::string& hardware_id) = 0;
  virtual std::optional<Device> device_by_id(const std::string& device_id) = 0;
  virtual std::vector<Device> devices() = 0;  // in the order they registered
  // The heartbeat's moment; a user name, when given and not empty, becomes the device's.
  virtual void record_heartbeat(const std::string& device_id, std::int64_t at,
                                const std::string& target_username) = 0;

  // The parent's policy of a device; the defaults until one is set.
  virtual DevicePolicy policy(const std::string& device_id) = 0;
  virtual void set_policy(const std::string& device_id, const DevicePolicy& policy) = 0;

  // A day's total replaces the stored one only when larger: the agent's replay delivers reports
  // late and sometimes twice.
  virtual void record_usage(const std::string& device_id, const std::string& day,
                            double total_minutes) = 0;
  // The stored totals of the days from `first_day` to `last_day`, both included; days without a
  // report are missing.
  virtual std::map<std::string, double> usage_between(const std::string& device_id,
                                                      const std::string& first_day,
                                                      const std::string& last_day) = 0;

  virtual std::int64_t add_extension_request(const std::string& device_id, const std::string& day,
                                             int requested_minutes, std::int64_t at) = 0;
  // Newest first; all devices when `device_id` is empty.
  virtual std::vector<ExtensionRequest> extension_requests(std::optional<ExtensionStatus> status,
                                                           const std::string& device_id,
                                                           int limit) = 0;
  virtual std::optional<ExtensionRequest> extension_request(std::int64_t id) = 0;
  // Decides a pending request; false when there is no such request or it was decided already.
  virtual bool decide_extension(std::int64_t id, ExtensionStatus decision, int granted_minutes,
                                std::int64_t at) = 0;
  // The minutes granted for the device's day.
  virtual int granted_minutes(const std::string& device_id, const std::string& day) = 0;

  virtual void add_abnormal_event(const std::string& device_id, const std::string& event_type,
                                  const std::string& detail, std::int64_t at) = 0;
  virtual std::vector<AbnormalEvent> abnormal_events(int limit) = 0;  // newest first

  // The administrator password's hash. Setting it succeeds only when none is stored, so that
  // two servers starting together on one database agree on one password.
  virtual std::optional<std::string> admin_password_hash() = 0;
  virtual bool set_admin_password_hash_if_absent(const std::string& hash) = 0;

  // Web sessions, by the hash of their token (the token itself is never stored).
  virtual void create_session(const std::string& token_hash, const std::string& csrf_token,
                              std::int64_t expires_at) = 0;
  virtual std::optional<Session> session(const std::string& token_hash, std::int64_t now) = 0;
  virtual void delete_session(const std::string& token_hash) = 0;

  // Wrong passwords per client (an address).
  virtual LoginFailures login_failures(const std::string& client) = 0;
  virtual void record_login_failure(const std::string& client, std::int64_t at) = 0;
  virtual void clear_login_failures(const std::string& client) = 0;
};

}  // namespace halvenor::server
