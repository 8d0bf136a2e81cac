/*
 * Copies a configuration's policy settings into plain values, so that what was loaded can outlive
 * that configuration and be compared with what a second one reads back.
 */
#pragma once

// Every field policy_cache.json keeps, copied out of a configuration for comparison.

#include <optional>
#include <string>

#include "base/number.h"
#include "config/agent_config.h"

namespace halvenor::fuzzing {

struct PolicyFields {
  Number daily_limit;
  std::string allowed_start, allowed_end, target_username, remind_message;
  int remind_before_minutes = 0;
  Number temp_extension_minutes;
  bool dry_run = false;
  Number idle_threshold_minutes, usage_report_interval_seconds;
  bool offline_lock_enabled = false;
  Number offline_ttl_hours;
  bool is_in_allowed_period = false, is_over_limit = false;
  // Empty equals only empty, so a value gained or lost between save and reload counts as a
  // difference.
  std::optional<Number> remaining_minutes;
  bool paused = false;
  int pauses_today = 0;
  // A member added at the end but not filled in policy_fields keeps its default on both sides and
  // never shows a difference.
  friend bool operator==(const PolicyFields&, const PolicyFields&) = default;
};

inline PolicyFields policy_fields(const AgentConfig& c) {
  // Values fill the members by position: swapping allowed_start and allowed_end, both strings,
  // would still compile.
  return {c.daily_limit.get(),
          c.allowed_start.get(),
          c.allowed_end.get(),
          c.target_username.get(),
          c.remind_message.get(),
          c.remind_before_minutes.load(),
          c.temp_extension_minutes.get(),
          c.dry_run.load(),
          c.idle_threshold_minutes.get(),
          c.usage_report_interval_seconds.get(),
          c.offline_lock_enabled.load(),
          c.offline_ttl_hours.get(),
          c.is_in_allowed_period.load(),
          c.is_over_limit.load(),
          c.remaining_minutes.get(),
          c.paused.load(),
          c.pauses_today.load()};
}

}  // namespace halvenor::fuzzing
