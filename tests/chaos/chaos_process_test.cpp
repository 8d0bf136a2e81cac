// The whole agent against a backend that misbehaves at random, while the parent's policy behind
// the chaos switches between "lock now" and "do not lock". Afterwards the backend behaves again
// and everything the agent owes it must arrive. Checked from what the agent itself shows (its log,
// its offline cache, the fake lock tool's record) against what the backend double counted:
//   - the agent never exits, and its memory stays where it was after warm-up (no 50 MB answer is
//     read into it);
//   - it never locks while the last policy it accepted says not to, and it does lock after the
//     grace period when that policy says so long enough;
//   - every usage report and heartbeat it made is delivered, or waits in cache.db, and once the
//     chaos stops all are delivered, none twice beyond a replay. Reports are told apart by what
//     they say (day and total), heartbeats by the instant each carries, so that a lost one and
//     one delivered twice cannot make up for each other; what the agent stored in and removed
//     from cache.db is recorded by triggers the test adds to the file beside the agent's table;
//   - answers over the size bound are refused and the log says so, and no exchange outlives the
//     chaos (a trickled answer is given up). The first two policy answers of the chaos are a
//     50 MB body and a trickle, so that a short run meets both.
//
// Environment (all optional): CHAOS_SECONDS (length of the chaos, default 100), CHAOS_SEED (printed
// when drawn), CHAOS_RATE (share of requests that meet a fault, default 0.5), CHAOS_FAULTS (comma
// separated kinds, default all), CHAOS_PHASE_SECONDS (how long each policy holds, default 50),
// CHAOS_KEEP_LOG (a path to copy the agent's log to).
// bench/chaos.sh runs it for as long as asked.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process/process_support.h"
#include "support/backend_double.h"

namespace halvenor::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back (quarantine), so resident memory says
// nothing about the agent's own use.
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

// The two policies the parent switches between; their daily limits tell them apart in the log.
const std::string kLockNow =
    R"({"data": {"daily_limit": 60, "dry_run": false, "is_in_allowed_period": true,
                 "is_over_limit": true, "remaining_minutes": 0}})";
const std::string kDoNotLock =
    R"({"data": {"daily_limit": 120, "dry_run": false, "is_in_allowed_period": true,
                 "is_over_limit": false, "remaining_minutes": 60}})";
const std::string kLockLimit = "60";
const std::string kFreeLimit = "120";

const std::string kPolicyPath = "/api/agent/policy";
const std::string kReportPath = "/api/agent/usage/report";
const std::string kHeartbeatPath = "/api/agent/heartbeat";
const std::string kTooLarge = "the answer is larger than 1048576 bytes and was refused";

// Beyond the 30-second grace period, room for the guardian's 2-second passes on a busy machine:
// a lock policy in force this long must have led to a lock.
constexpr double kLockDueSeconds = 50.0;

double env_number(const char* name, double fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return fallback;
  }
  return std::stod(value);
}

std::vector<Fault> env_faults() {
  const char* value = std::getenv("CHAOS_FAULTS");
  if (value == nullptr || *value == '\0') {
    return all_faults();
  }
  std::vector<Fault> faults;
  std::stringstream list(value);
  for (std::string name; std::getline(list, name, ',');) {
    const auto fault = fault_named(name);
    if (!fault) {
      throw std::invalid_argument("CHAOS_FAULTS: unknown fault '" + name + "'");
    }
    faults.push_back(*fault);
  }
  return faults;
}

std::uint64_t env_seed() {
  const char* value = std::getenv("CHAOS_SEED");
  if (value != nullptr && *value != '\0') {
    return std::stoull(value);
  }
  return std::random_device{}();
}

// The agent's service day (the date in UTC+8), as monitor_state.json holds it.
std::string service_day_now() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() +
                                                          std::chrono::hours(8));
  const std::chrono::year_month_day date{days};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); nothing once the process is gone.
std::optional<long> status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

// The agent's cache.db opened for reading, waiting up to 5 s while the agent writes.
sqlite3* open_for_reading(const fs::path& db) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_busy_timeout(handle, 5000);
  return handle;
}

// Rows waiting in the agent's offline cache, by endpoint.
std::map<std::string, long> cached_rows(const fs::path& db) {
  std::map<std::string, long> rows;
  if (!fs::exists(db)) {
    return rows;
  }
  sqlite3* handle = open_for_reading(db);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT endpoint, COUNT(*) FROM cache GROUP BY endpoint", -1,
                         &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
          sqlite3_column_int64(statement, 1);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return rows;
}

// The agent's own table in cache.db (what it creates when the file is new) and, beside it, a
// record of every row stored in it and removed from it, written by triggers within the agent's
// own statements. The agent reads and writes its table only.
void make_audited_cache(const fs::path& db) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(handle);
    throw std::runtime_error("cannot create " + db.string());
  }
  char* error = nullptr;
  const int status = sqlite3_exec(
      handle,
      "CREATE TABLE cache (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint TEXT NOT NULL, "
      "payload TEXT NOT NULL, created_at TEXT NOT NULL);"
      "CREATE TABLE audit (seq INTEGER PRIMARY KEY AUTOINCREMENT, change TEXT NOT NULL, "
      "endpoint TEXT NOT NULL, payload TEXT NOT NULL);"
      "CREATE TRIGGER audit_store AFTER INSERT ON cache BEGIN INSERT INTO audit (change, "
      "endpoint, payload) VALUES ('store', NEW.endpoint, NEW.payload); END;"
      "CREATE TRIGGER audit_remove AFTER DELETE ON cache BEGIN INSERT INTO audit (change, "
      "endpoint, payload) VALUES ('remove', OLD.endpoint, OLD.payload); END;",
      nullptr, nullptr, &error);
  const std::string reason = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  if (status != SQLITE_OK) {
    throw std::runtime_error("cannot prepare " + db.string() + ": " + reason);
  }
}

struct AuditEntry {
  bool stored = false;  // else removed
  std::string endpoint;
  std::string payload;
};

// Every row the agent stored in or removed from its cache so far, in the order it did so.
std::vector<AuditEntry> read_audit(const fs::path& db) {
  std::vector<AuditEntry> entries;
  sqlite3* handle = open_for_reading(db);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT change, endpoint, payload FROM audit ORDER BY seq", -1,
                         &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      entries.push_back(
          {std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == "store",
           reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
           reinterpret_cast<const char*>(sqlite3_column_text(statement, 2))});
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return entries;
}

// The agent's log, read leniently: a line that is not a record (a failure's detail) is skipped.
std::vector<LogLine> read_log(const fs::path& path) {
  std::vector<LogLine> records;
  for (const std::string& line : lines_of(complete_lines(read_if_present(path)))) {
    if (auto record = parse_log_line(line)) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

bool is(const LogLine& record, const std::string& logger, const std::string& message) {
  return record.logger == logger && record.message == message;
}

std::size_t count(const std::vector<LogLine>& records, const std::string& logger,
                  const std::string& message) {
  std::size_t found = 0;
  for (const LogLine& record : records) {
    found += is(record, logger, message) ? 1 : 0;
  }
  return found;
}

// What the agent says it did with its usage reports and heartbeats.
struct AgentLedger {
  std::size_t reports_sent = 0;     // accepted on the first try
  std::size_t reports_cached = 0;   // kept for replay
  std::size_t reports_dropped = 0;  // cached ones of an earlier service day, dropped by rule
  std::size_t heartbeats_sent = 0;
  std::size_t heartbeats_cached = 0;
  long reports_waiting = 0;  // rows in cache.db
  long heartbeats_waiting = 0;

  // Delivered as far as the agent knows: the first tries that were accepted and the cached ones
  // that are gone from the cache without being dropped.
  long reports_delivered() const {
    return static_cast<long>(reports_sent + reports_cached - reports_dropped) - reports_waiting;
  }
  long heartbeats_delivered() const {
    return static_cast<long>(heartbeats_sent + heartbeats_cached) - heartbeats_waiting;
  }
};

AgentLedger ledger_of(const std::vector<LogLine>& records, const fs::path& db) {
  AgentLedger ledger;
  // The cache first: a row is written before its log line, and removed after its delivery.
  const auto rows = cached_rows(db);
  ledger.reports_waiting = rows.contains("usage/report") ? rows.at("usage/report") : 0;
  ledger.heartbeats_waiting = rows.contains("heartbeat") ? rows.at("heartbeat") : 0;
  for (const LogLine& record : records) {
    if (record.logger == "Monitor" && record.message.starts_with("Reported usage: ")) {
      ++ledger.reports_sent;
    } else if (is(record, "Monitor", "Cached usage report for later retry")) {
      ++ledger.reports_cached;
    } else if (record.logger == "Monitor" &&
               record.message.starts_with("Dropping stale usage cache")) {
      ++ledger.reports_dropped;
    } else if (is(record, "Heartbeat", "Heartbeat sent")) {
      ++ledger.heartbeats_sent;
    } else if (is(record, "Heartbeat", "Heartbeat cached for retry")) {
      ++ledger.heartbeats_cached;
    }
  }
  return ledger;
}

// A usage report as the backend tells it from another: its service day and the total it gives.
using ReportId = std::pair<std::string, double>;

std::optional<ReportId> report_id(const std::string& text) {
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("date") || !body["date"].is_string() ||
      !body.contains("total_minutes") || !body["total_minutes"].is_number()) {
    return std::nullopt;
  }
  return ReportId{body["date"].get<std::string>(), body["total_minutes"].get<double>()};
}

// The total as the agent's "Reported usage: ... min" line writes it.
std::string minutes_text(double minutes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", minutes);
  return text;
}

std::string id_text(const ReportId& id) {
  char text[96];
  std::snprintf(text, sizeof text, "(%s, %.17g min)", id.first.c_str(), id.second);
  return text;
}

// Holds the agent's own account of each report and heartbeat against what the backend accepted,
// one by one. Reports: every row it removed from the cache as delivered was accepted, and the
// rest of what the backend accepted is, total for total, what the agent logged as accepted at
// once. Heartbeats, whose replay is a fresh one: none accepted twice, and as many accepted as
// the agent sent at once or removed from its cache. Stored rows match the "cached" log lines.
// Returns what does not hold.
std::vector<std::string> identity_findings(const std::vector<LogLine>& records,
                                           const std::vector<AuditEntry>& audit,
                                           const PathCounts& reports,
                                           const PathCounts& heartbeats) {
  std::vector<std::string> findings;
  std::vector<std::string> sent_at_once;  // totals of "Reported usage"
  std::size_t reports_cached = 0;
  std::size_t heartbeats_sent = 0;
  std::size_t heartbeats_cached = 0;
  std::map<std::string, std::size_t> stale_drops;  // by day
  for (const LogLine& record : records) {
    const std::string reported = "Reported usage: ";
    const std::string stale = "Dropping stale usage cache (date=";
    if (record.logger == "Monitor" && record.message.starts_with(reported)) {
      std::string total = record.message.substr(reported.size());
      total.resize(total.size() - std::min(total.size(), std::string(" min").size()));
      sent_at_once.push_back(total);
    } else if (is(record, "Monitor", "Cached usage report for later retry")) {
      ++reports_cached;
    } else if (record.logger == "Monitor" && record.message.starts_with(stale)) {
      const std::string rest = record.message.substr(stale.size());
      ++stale_drops[rest.substr(0, rest.find(','))];
    } else if (is(record, "Heartbeat", "Heartbeat sent")) {
      ++heartbeats_sent;
    } else if (is(record, "Heartbeat", "Heartbeat cached for retry")) {
      ++heartbeats_cached;
    }
  }

  // The cache's side. A day's rows are delivered only while it is the service day and dropped
  // only after, so the last removals of a day's rows are the ones its drop lines name.
  std::size_t reports_stored = 0;
  std::size_t heartbeats_stored = 0;
  std::size_t heartbeats_removed = 0;
  std::vector<ReportId> reports_removed;
  for (const AuditEntry& entry : audit) {
    if (entry.endpoint == "heartbeat") {
      (entry.stored ? heartbeats_stored : heartbeats_removed) += 1;
    } else if (entry.endpoint == "usage/report") {
      const auto id = report_id(entry.payload);
      if (!id) {
        findings.push_back("a cached usage report without day and total: " + entry.payload);
      } else if (entry.stored) {
        ++reports_stored;
      } else {
        reports_removed.push_back(*id);
      }
    }
  }
  std::map<ReportId, long> delivered_from_cache;
  for (auto removed = reports_removed.rbegin(); removed != reports_removed.rend(); ++removed) {
    if (std::size_t& drops = stale_drops[removed->first]; drops > 0) {
      --drops;
    } else {
      ++delivered_from_cache[*removed];
    }
  }
  for (const auto& [day, left] : stale_drops) {
    if (left > 0) {
      findings.push_back(std::to_string(left) + " stale drops of " + day +
                         " logged without a row removed");
    }
  }
  if (reports_stored != reports_cached) {
    findings.push_back("usage reports: " + std::to_string(reports_cached) + " logged as cached, " +
                       std::to_string(reports_stored) + " stored in cache.db");
  }
  if (heartbeats_stored != heartbeats_cached) {
    findings.push_back("heartbeats: " + std::to_string(heartbeats_cached) + " logged as cached, " +
                       std::to_string(heartbeats_stored) + " stored in cache.db");
  }

  // The backend's side, report by report.
  std::map<ReportId, long> accepted;
  for (const std::string& body : reports.accepted_bodies) {
    if (const auto id = report_id(body)) {
      ++accepted[*id];
    } else {
      findings.push_back("an accepted usage report without day and total: " + body);
    }
  }
  std::multiset<std::string> accepted_at_once;
  for (const auto& [id, times] : accepted) {
    const long from_cache = delivered_from_cache.count(id) != 0 ? delivered_from_cache.at(id) : 0;
    for (long i = from_cache; i < times; ++i) {
      accepted_at_once.insert(minutes_text(id.second));
    }
  }
  for (const auto& [id, times] : delivered_from_cache) {
    const long backend = accepted.count(id) != 0 ? accepted.at(id) : 0;
    if (times > backend) {
      findings.push_back("usage report " + id_text(id) + " removed from the cache as delivered " +
                         std::to_string(times) + " times, accepted " + std::to_string(backend) +
                         " times");
    }
  }
  const std::multiset<std::string> logged_at_once(sent_at_once.begin(), sent_at_once.end());
  std::vector<std::string> only_logged;
  std::vector<std::string> only_accepted;
  std::set_difference(logged_at_once.begin(), logged_at_once.end(), accepted_at_once.begin(),
                      accepted_at_once.end(), std::back_inserter(only_logged));
  std::set_difference(accepted_at_once.begin(), accepted_at_once.end(), logged_at_once.begin(),
                      logged_at_once.end(), std::back_inserter(only_accepted));
  for (const std::string& total : only_logged) {
    findings.push_back("usage report of " + total +
                       " min logged as accepted at once, not accepted by the backend");
  }
  for (const std::string& total : only_accepted) {
    findings.push_back("usage report of " + total +
                       " min accepted by the backend beyond what the agent sent or replayed");
  }

  std::map<std::string, std::size_t> heartbeat_times;
  for (const std::string& body : heartbeats.accepted_bodies) {
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("client_time") ||
        !parsed["client_time"].is_string()) {
      findings.push_back("an accepted heartbeat without its instant: " + body);
      continue;
    }
    if (++heartbeat_times[parsed["client_time"].get<std::string>()] == 2) {
      findings.push_back("the heartbeat of " + parsed["client_time"].get<std::string>() +
                         " accepted more than once");
    }
  }
  if (heartbeat_times.size() != heartbeats_sent + heartbeats_removed) {
    findings.push_back("heartbeats: " + std::to_string(heartbeat_times.size()) +
                       " accepted, the agent sent " + std::to_string(heartbeats_sent) +
                       " at once and removed " + std::to_string(heartbeats_removed) +
                       " from its cache as delivered");
  }
  return findings;
}

struct LockFindings {
  std::size_t lock_calls = 0;           // "Locking workstation" and re-locks
  std::vector<std::string> wrong;       // locks the last accepted policy did not allow
  std::vector<std::string> missing;     // lock policies held long enough without a lock
  std::vector<std::string> too_early;   // locks less than the grace period after it began
  std::size_t due = 0;                  // lock policies held long enough to call for a lock
  std::vector<std::string> unreadable;  // accepted policies the test cannot tell apart
};

// Walks the log in order. The policy in force changes with each "Policy loaded" line: a policy
// whose dry_run had the wrong type falls back to dry-run (it never locks); otherwise the daily
// limit names which of the two policies it was. A guardian pass that read the lock policy just
// before a "do not lock" one was accepted may still finish with its lock (the first lock and the
// re-lock of one pass); its next pass must release, and nothing may lock after that.
LockFindings check_locks(const std::vector<LogLine>& records, double end_seconds) {
  LockFindings findings;
  bool lock_policy = false;  // the saved policy the agent starts from says "do not lock"
  bool dry_run_complaint = false;
  std::optional<double> lock_policy_since;
  bool locked_since_policy = false;
  // After a switch to "do not lock": how much of the pass in progress may still come.
  bool pass_may_lock = false;
  bool pass_may_relock = false;
  std::optional<double> grace_started;

  auto close_lock_period = [&](double until) {
    if (lock_policy_since && until - *lock_policy_since >= kLockDueSeconds) {
      ++findings.due;
      if (!locked_since_policy) {
        findings.missing.push_back("no lock while the lock policy held for " +
                                   std::to_string(until - *lock_policy_since) + " s");
      }
    }
    lock_policy_since.reset();
  };

  for (const LogLine& record : records) {
    if (record.logger == "Config" &&
        record.message.starts_with("Ignoring policy member 'dry_run'")) {
      dry_run_complaint = true;
    } else if (record.logger == "Config" && record.message.starts_with("Policy loaded: ")) {
      const std::string limit = record.message.substr(
          std::string("Policy loaded: daily_limit=").size(),
          record.message.find(',') - std::string("Policy loaded: daily_limit=").size());
      bool now_lock = false;
      if (dry_run_complaint) {
        now_lock = false;
      } else if (limit == kLockLimit) {
        now_lock = true;
      } else if (limit != kFreeLimit) {
        findings.unreadable.push_back(record.message);
      }
      dry_run_complaint = false;
      if (now_lock && !lock_policy) {
        lock_policy_since = record.seconds;
        locked_since_policy = false;
      } else if (!now_lock && lock_policy) {
        close_lock_period(record.seconds);
        pass_may_lock = true;
        pass_may_relock = true;
      }
      lock_policy = now_lock;
    } else if (record.logger == "Lock") {
      const bool first_lock = record.message == "Locking workstation";
      const bool relock = record.message == "Detected unlock attempt - re-locking";
      if (record.message.starts_with("Lock condition started")) {
        grace_started = record.seconds;
      }
      if (first_lock || relock) {
        ++findings.lock_calls;
        if (lock_policy) {
          locked_since_policy = true;
        } else if (first_lock && pass_may_lock) {
          pass_may_lock = false;
        } else if (relock && pass_may_relock) {
          pass_may_lock = false;
          pass_may_relock = false;
        } else {
          findings.wrong.push_back(record.message + " at " + std::to_string(record.seconds));
        }
      } else if (!record.message.starts_with("Lock condition met:")) {
        // Any other guardian line (the condition line comes just before its lock) ends the pass
        // that may still have locked.
        pass_may_lock = false;
        pass_may_relock = false;
      }
      if (first_lock && (!grace_started || record.seconds - *grace_started < 30.0 - 0.01)) {
        findings.too_early.push_back("lock at " + std::to_string(record.seconds) +
                                     " without 30 s of grace");
      }
    }
  }
  if (lock_policy) {
    close_lock_period(end_seconds);
  }
  return findings;
}

std::string counts_text(const std::map<Fault, std::size_t>& faults) {
  std::string text;
  for (const Fault fault : all_faults()) {
    const auto found = faults.find(fault);
    text += std::string(text.empty() ? "" : ", ") + fault_name(fault) + "=" +
            std::to_string(found == faults.end() ? 0 : found->second);
  }
  return text;
}

TEST(Chaos, AgentKeepsItsPromisesWhileTheServerMisbehaves) {
  const double chaos_seconds = env_number("CHAOS_SECONDS", 100);
  const double phase_seconds = env_number("CHAOS_PHASE_SECONDS", 50);
  ChaosSettings settings;
  settings.seed = env_seed();
  settings.rate = env_number("CHAOS_RATE", 0.5);
  settings.mix = env_faults();
  // Two bytes a second: one byte a second sits right at libcurl's stall limit, where jitter
  // decides; a trickle just above it never stalls and so needs the whole-exchange bound.
  settings.trickle_pause = 500ms;
  // The rare kinds that have checks of their own come first, so that every run meets a 50 MB
  // answer and a trickle, however short it is and whatever the draws.
  std::vector<Fault> forced;
  for (const Fault rare : {Fault::huge_body, Fault::trickle}) {
    if (std::find(settings.mix.begin(), settings.mix.end(), rare) != settings.mix.end()) {
      settings.opening.emplace_back(kPolicyPath, rare);
      forced.push_back(rare);
    }
  }
  std::cout << "chaos: seed " << settings.seed << " (CHAOS_SEED), " << chaos_seconds << " s, rate "
            << settings.rate << std::endl;

  Sandbox sandbox;
  const fs::path locks = sandbox.root() / "locks.txt";
  sandbox.install_tool("whoami", "#!/bin/sh\necho kid\n");
  sandbox.install_tool("loginctl",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = lock-session ]; then date +%s.%N >> '" +
                           locks.string() +
                           "'; fi\n"
                           "if [ \"$1\" = show-session ]; then echo no; fi\n");
  BackendDouble backend;
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-1"}})"});
  backend.answer("GET", kPolicyPath, {200, kDoNotLock});
  backend.answer("POST", kHeartbeatPath, {200, "{}"});
  backend.answer("POST", kReportPath, {200, "{}"});
  backend.answer("POST", "/api/agent/abnormal/report", {200, "{}"});
  write_file(sandbox.config_dir() / "config.json",
             R"({"backend_url": ")" + backend.url() + R"("})");
  // Reports fall due at once and then on every counted pass; without a display the idle
  // probe sees no input at all, so the idle limit is set beyond any uptime.
  write_file(sandbox.config_dir() / "monitor_state.json",
             R"({"date": ")" + service_day_now() + R"(", "total_seconds": 600.0})");
  write_file(sandbox.config_dir() / "policy_cache.json",
             R"({"daily_limit": 120, "dry_run": false, "is_in_allowed_period": true,
                 "is_over_limit": false, "idle_threshold_minutes": 100000,
                 "usage_report_interval_seconds": 10})");

  make_audited_cache(sandbox.config_dir() / "cache.db");

  auto agent = sandbox.start({}, {{"HALVENOR_DEBUG", "1"}});
  const fs::path log = sandbox.log_path();
  const fs::path db = sandbox.config_dir() / "cache.db";

  // Warm-up, without chaos: every thread started, a policy taken, a report and a heartbeat out.
  ASSERT_TRUE(eventually(
      [&] {
        const auto records = read_log(log);
        return count(records, "Agent", "Thread 'extension' started") > 0 &&
               count(records, "Heartbeat", "Heartbeat sent") > 0 &&
               ledger_of(records, db).reports_sent > 0;
      },
      90s))
      << read_if_present(log);
  std::this_thread::sleep_for(5s);
  const auto warm_rss = status_kib(agent->pid(), "VmRSS");
  ASSERT_TRUE(warm_rss.has_value());

  // Chaos, with the parent switching the policy every phase.
  backend.start_chaos(settings);
  const auto chaos_start = std::chrono::steady_clock::now();
  bool lock_phase = true;  // the first phase, like the warm-up, does not lock
  auto next_switch = chaos_start;
  while (std::chrono::steady_clock::now() - chaos_start <
         std::chrono::duration<double>(chaos_seconds)) {
    if (std::chrono::steady_clock::now() >= next_switch) {
      lock_phase = !lock_phase;
      backend.answer("GET", kPolicyPath, {200, lock_phase ? kLockNow : kDoNotLock});
      next_switch += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(phase_seconds));
    }
    ASSERT_TRUE(agent->running()) << "the agent ended during the chaos; stderr:\n"
                                  << read_if_present(agent->stderr_path());
    std::this_thread::sleep_for(500ms);
  }
  backend.stop_chaos();
  const ChaosCounts chaos_counts = backend.counts();

  // Recovery: the backend behaves again. The lock policy must lock, the free one release, and
  // everything kept must be delivered.
  const std::size_t lines_at_recovery = read_log(log).size();
  auto since_recovery = [&] {
    auto records = read_log(log);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                         lines_at_recovery, records.size())));
    return records;
  };
  backend.answer("GET", kPolicyPath, {200, kLockNow});
  ASSERT_TRUE(eventually(
      [&] {
        const auto records = since_recovery();
        bool taken = false;
        for (const LogLine& record : records) {
          taken = taken || record.message.starts_with("Policy loaded: daily_limit=" + kLockLimit);
          if (taken && record.logger == "Lock" &&
              (record.message == "Locking workstation" ||
               record.message == "Detected unlock attempt - re-locking")) {
            return true;
          }
        }
        return false;
      },
      180s))
      << "no lock after the chaos stopped with the lock policy";
  const std::size_t lines_at_release = read_log(log).size();
  backend.answer("GET", kPolicyPath, {200, kDoNotLock});
  ASSERT_TRUE(eventually(
      [&] {
        const auto records = read_log(log);
        for (std::size_t i = lines_at_release; i < records.size(); ++i) {
          if (is(records[i], "Lock", "Lock released")) {
            return true;
          }
        }
        return false;
      },
      120s))
      << "the lock was not released after the free policy came back";
  // Everything kept is delivered: the cache empties, and at least one replay pass ran.
  ASSERT_TRUE(eventually(
      [&] {
        const auto rows = cached_rows(db);
        long waiting = 0;
        for (const auto& [endpoint, rows_of] : rows) {
          waiting += rows_of;
        }
        return waiting == 0 && ledger_of(since_recovery(), db).reports_sent > 0;
      },
      180s))
      << "cache.db still holds requests after the chaos stopped";

  // A quiet moment to count in: the backend stops listening, so nothing more can be accepted;
  // what the agent tries from now on fails and is kept, which the ledger balances.
  // No exchange outlives the chaos by more than the agent's bound on one: it gave up on every
  // trickle and every answer held back.
  const bool exchanges_ended = backend.wait_until_idle(60s);

  const auto end_rss = status_kib(agent->pid(), "VmRSS");
  const auto peak = status_kib(agent->pid(), "VmHWM");
  backend.go_down();
  ASSERT_TRUE(backend.wait_until_idle(60s));
  const ChaosCounts counts = backend.counts();
  const std::size_t reports_accepted =
      counts.paths.count(kReportPath) != 0 ? counts.paths.at(kReportPath).accepted : 0;
  const std::size_t heartbeats_accepted =
      counts.paths.count(kHeartbeatPath) != 0 ? counts.paths.at(kHeartbeatPath).accepted : 0;
  const PathCounts no_requests;
  const PathCounts& report_counts =
      counts.paths.count(kReportPath) != 0 ? counts.paths.at(kReportPath) : no_requests;
  const PathCounts& heartbeat_counts =
      counts.paths.count(kHeartbeatPath) != 0 ? counts.paths.at(kHeartbeatPath) : no_requests;
  AgentLedger ledger;
  std::vector<std::string> identity;
  bool balanced = false;
  // The agent writes a cache row and its log line (or delivers and then removes the row) a
  // moment apart; the two balance once it is between such steps.
  eventually(
      [&] {
        const auto records = read_log(log);
        ledger = ledger_of(records, db);
        balanced = ledger.reports_delivered() == static_cast<long>(reports_accepted) &&
                   ledger.heartbeats_delivered() == static_cast<long>(heartbeats_accepted);
        identity = identity_findings(records, read_audit(db), report_counts, heartbeat_counts);
        return balanced && identity.empty();
      },
      60s);

  ASSERT_TRUE(agent->running()) << read_if_present(agent->stderr_path());
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));
  if (const char* keep = std::getenv("CHAOS_KEEP_LOG"); keep != nullptr && *keep != '\0') {
    fs::copy_file(log, keep, fs::copy_options::overwrite_existing);
  }
  const auto records = read_log(log);
  const LockFindings lock_findings =
      check_locks(records, records.empty() ? 0.0 : records.back().seconds);
  const auto tool_locks = lines_of(read_if_present(locks));
  std::size_t refused_policy_answers = 0;
  for (const LogLine& record : records) {
    if (record.logger == "API" && record.message == "Network error fetching policy: " + kTooLarge) {
      ++refused_policy_answers;
    }
  }
  std::size_t huge_policy_answers = 0;
  if (const auto path = counts.paths.find(kPolicyPath); path != counts.paths.end()) {
    if (const auto huge = path->second.faults.find(Fault::huge_body);
        huge != path->second.faults.end()) {
      huge_policy_answers = huge->second;
    }
  }

  std::cout << "requests: " << chaos_counts.requests << " during the chaos, " << counts.requests
            << " in all\n"
            << "faults injected: " << counts_text(chaos_counts.faults) << "\n"
            << "usage reports: generated " << ledger.reports_sent + ledger.reports_cached
            << " (accepted at once " << ledger.reports_sent << ", cached " << ledger.reports_cached
            << ", stale dropped " << ledger.reports_dropped
            << "), delivered (accepted by the backend) " << reports_accepted << "\n"
            << "heartbeats: generated " << ledger.heartbeats_sent + ledger.heartbeats_cached
            << " (accepted at once " << ledger.heartbeats_sent << ", cached "
            << ledger.heartbeats_cached << "), delivered " << heartbeats_accepted << "\n"
            << "locks: " << tool_locks.size() << " lock calls (log: " << lock_findings.lock_calls
            << "), wrong locks " << lock_findings.wrong.size() << ", lock periods due "
            << lock_findings.due << ", missed " << lock_findings.missing.size() << "\n"
            << "told apart one by one: " << report_counts.accepted_bodies.size()
            << " accepted usage reports, " << heartbeat_counts.accepted_bodies.size()
            << " accepted heartbeats, " << identity.size() << " findings\n"
            << "answers over 1 MiB refused (policy): " << refused_policy_answers << " of "
            << huge_policy_answers << "\n"
            << "memory: VmRSS after warm-up " << *warm_rss << " KiB, at the end "
            << end_rss.value_or(-1) << " KiB, peak (VmHWM) " << peak.value_or(-1) << " KiB"
            << (kMemoryIsMeaningful ? "" : " (sanitizer build: not checked)") << std::endl;
  for (const auto& [path, numbers] : counts.paths) {
    std::cout << "  " << path << ": requests " << numbers.requests << ", answered normally "
              << numbers.answered_normally << ", accepted " << numbers.accepted << ", faults "
              << counts_text(numbers.faults) << "\n";
  }

  // Nothing lost, nothing twice: what the agent counts as delivered is what the backend accepted.
  EXPECT_TRUE(balanced) << "reports: agent " << ledger.reports_delivered() << " vs backend "
                        << reports_accepted << "; heartbeats: agent "
                        << ledger.heartbeats_delivered() << " vs backend " << heartbeats_accepted
                        << " (waiting: " << ledger.reports_waiting << " reports, "
                        << ledger.heartbeats_waiting << " heartbeats)";
  // One by one: a report lost and another delivered twice would balance the counts above.
  EXPECT_TRUE(identity.empty()) << ::testing::PrintToString(identity);
  EXPECT_TRUE(exchanges_ended) << "an exchange was still open a minute after the chaos stopped: "
                                  "the agent did not give up on a trickle or a held-back answer";
  EXPECT_EQ(
      count(records, "Cache", "Request for usage/report lost: there is no offline request cache"),
      0u);
  // The agent runs here without a display, so its overlay says once that it could not start;
  // any other ERROR line is a fault.
  for (const LogLine& record : records) {
    const bool no_display = record.logger == "Overlay" &&
                            record.message.rfind("Overlay window could not be created: ", 0) == 0;
    EXPECT_FALSE(record.level == "ERROR" && !no_display)
        << "[ERROR] " << record.logger << ": " << record.message;
  }

  EXPECT_TRUE(lock_findings.wrong.empty()) << ::testing::PrintToString(lock_findings.wrong);
  EXPECT_TRUE(lock_findings.missing.empty()) << ::testing::PrintToString(lock_findings.missing);
  EXPECT_TRUE(lock_findings.too_early.empty()) << ::testing::PrintToString(lock_findings.too_early);
  EXPECT_TRUE(lock_findings.unreadable.empty())
      << ::testing::PrintToString(lock_findings.unreadable);
  // Each lock the guardian logs runs the lock tool once; a lock still starting when the agent
  // was stopped may miss its record.
  EXPECT_LE(tool_locks.size(), lock_findings.lock_calls);
  EXPECT_GE(tool_locks.size() + 1, lock_findings.lock_calls);

  EXPECT_EQ(refused_policy_answers, huge_policy_answers)
      << "each 50 MB policy answer is refused with its own log line";
  for (const Fault rare : forced) {
    const auto& policy_faults = counts.paths.at(kPolicyPath).faults;
    EXPECT_NE(policy_faults.find(rare), policy_faults.end())
        << "no " << fault_name(rare) << " answer reached the agent";
  }
  if (kMemoryIsMeaningful) {
    ASSERT_TRUE(end_rss && peak);
    EXPECT_LT(*end_rss - *warm_rss, 16 * 1024) << "resident memory grew during the chaos";
    EXPECT_LT(*peak - *warm_rss, 24 * 1024) << "a peak far above the warm agent";
  }
}

}  // namespace
}  // namespace halvenor::testing
