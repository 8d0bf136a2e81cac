// server_load: many simulated agents against one running halvenor-server, each keeping the
// agent's own rhythm, to see how many devices one server holds.
//
// Each device registers once, then makes a pass every 10 s as HeartbeatReporter does: on every
// third pass the heartbeat goes first and the policy fetch follows as soon as its answer is in,
// on the others only the policy is fetched. Every request goes on a connection of its own that
// the client closes after the answer, as the agent's libcurl client does (FORBID_REUSE), and
// gives up after 10 s as the agent does. The devices' passes are spread evenly over the 10 s and
// their heartbeats over the 30 s, so the load is steady from the first second.
//
// The schedule is open-loop: a pass starts at its planned moment whether or not earlier answers
// are in, and a request's latency counts from the moment it was meant to leave, not from when
// it left. A slow server therefore cannot hide its slowness by slowing the generator down
// (coordinated omission), and when the generator itself cannot keep the schedule, the lag of its
// sends is reported beside the latencies, so that the step is known to have measured the
// generator rather than the server.
//
// The device counts are run one step after the other; each step registers the devices it adds
// (before its clock starts), warms up, then measures a fixed window. One line per step goes to
// --results as tab-separated values for the caller's table.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Nanos = std::int64_t;

constexpr Nanos kMicro = 1'000;
constexpr Nanos kMilli = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;
// HeartbeatReporter::PASS_SECONDS and INTERVAL / PASS_SECONDS.
constexpr Nanos kPass = 10 * kSecond;
constexpr int kPassesPerHeartbeat = 3;
// A send that leaves later than this after its planned moment counts as the generator being
// behind; a fifth of the latency budget the ramp judges by.
constexpr Nanos kLateSend = 10 * kMilli;
// The share of late sends from which a step is said to have outrun the generator.
constexpr double kBehindShare = 0.01;
// An answer larger than this is not the server's: the exchange is given up.
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;

Nanos monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanos>(now.tv_sec) * kSecond + now.tv_nsec;
}

double process_cpu_seconds() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The agent's form of the moment (format_utc_instant): microseconds, "+00:00".
std::string utc_instant_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[48];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%06ld+00:00", now.tv_nsec / 1000);
  return text;
}

// Latencies in microseconds, each kept to within 1/128 of its value (the way HdrHistogram keeps
// two significant digits), so that a step's hundreds of thousands of samples cost a fixed few
// kilobytes and percentiles are read without sorting.
class Histogram {
 public:
  void add(std::int64_t micros) {
    const std::uint64_t value = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
    ++counts_[index_of(value)];
    ++total_;
    largest_ = std::max(largest_, value);
  }
  void merge(const Histogram& other) {
    for (std::size_t at = 0; at < kBuckets; ++at) {
      counts_[at] += other.counts_[at];
    }
    total_ += other.total_;
    largest_ = std::max(largest_, other.largest_);
  }
  std::int64_t total() const { return total_; }
  double max_ms() const { return static_cast<double>(largest_) / 1000.0; }
  // The value that `fraction` of the samples do not exceed, in milliseconds: the upper end of
  // its bucket, never above the largest sample. NaN without samples.
  double percentile_ms(double fraction) const {
    if (total_ == 0) {
      return std::nan("");
    }
    const auto wanted =
        static_cast<std::int64_t>(std::ceil(fraction * static_cast<double>(total_)));
    std::int64_t seen = 0;
    for (std::size_t at = 0; at < kBuckets; ++at) {
      seen += counts_[at];
      if (seen >= std::max<std::int64_t>(wanted, 1)) {
        return static_cast<double>(std::min(upper_of(at), largest_)) / 1000.0;
      }
    }
    return max_ms();
  }
  // How many samples exceed `micros` (to within a bucket).
  std::int64_t above(std::int64_t micros) const {
    std::int64_t count = 0;
    for (std::size_t at = index_of(static_cast<std::uint64_t>(micros)) + 1; at < kBuckets; ++at) {
      count += counts_[at];
    }
    return count;
  }

 private:
  static constexpr int kSubBits = 7;
  static constexpr std::size_t kExact = std::size_t{2} << kSubBits;  // 0..255 kept exactly
  static constexpr std::size_t kBuckets = kExact + 57 * (std::size_t{1} << kSubBits);

  static std::size_t index_of(std::uint64_t value) {
    if (value < kExact) {
      return static_cast<std::size_t>(value);
    }
    const int highest = 63 - __builtin_clzll(value);
    const int shift = highest - kSubBits;      // at least 1
    const std::uint64_t top = value >> shift;  // 128..255
    return kExact + static_cast<std::size_t>(shift - 1) * (std::size_t{1} << kSubBits) +
           static_cast<std::size_t>(top - (std::uint64_t{1} << kSubBits));
  }
  static std::uint64_t upper_of(std::size_t index) {
    if (index < kExact) {
      return index;
    }
    const int shift = static_cast<int>((index - kExact) >> kSubBits) + 1;
    const std::uint64_t top =
        ((index - kExact) & ((std::size_t{1} << kSubBits) - 1)) + (std::uint64_t{1} << kSubBits);
    return ((top + 1) << shift) - 1;
  }

  std::array<std::int64_t, kBuckets> counts_{};
  std::int64_t total_ = 0;
  std::uint64_t largest_ = 0;
};

enum class Kind : std::uint8_t { registration, policy, heartbeat };

// What one kind of request came to in the measured window: the requests meant to leave in it.
struct KindStats {
  std::int64_t planned = 0;
  std::int64_t ok = 0;
  std::int64_t ok_arrived_in_window = 0;  // for the achieved rate, whenever they were planned
  std::map<std::string, std::int64_t> errors;
  Histogram latency;  // of the 200 answers, from the planned moment to the answer's last byte

  std::int64_t error_count() const {
    std::int64_t count = 0;
    for (const auto& [reason, times] : errors) {
      count += times;
    }
    return count;
  }
};

// CPU seconds used so far, by the processes whose share of the machine is reported.
struct CpuSample {
  double generator = 0;
  double server = 0;
  double database = 0;
  double machine_busy = 0;  // all cores, every process on the machine
  double machine_idle = 0;
  std::int64_t listen_drops = 0;
  Nanos taken = 0;
};

// utime + stime (+ cutime + cstime with `children`) of one process, in seconds; the second
// value is its parent's pid. Nothing when it is gone.
std::optional<std::pair<double, long>> process_cpu(long pid, bool children) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) {
    return std::nullopt;
  }
  // The command name may hold spaces and parentheses; the fields start after its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  std::string value;
  while (fields >> value) {
    values.push_back(value);
  }
  // State is field 3 of the file, here index 0; ppid 4 → 1; utime 14 → 11; cstime 17 → 14.
  if (values.size() < 15) {
    return std::nullopt;
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double ticks = std::stod(values[11]) + std::stod(values[12]);
  if (children) {
    ticks += std::stod(values[13]) + std::stod(values[14]);
  }
  return std::make_pair(ticks / tick, std::stol(values[1]));
}

// The PostgreSQL postmaster and its backends, which the server's pool keeps open: those that
// ended are in the postmaster's children's time.
double process_tree_cpu(long root) {
  double total = 0;
  if (const auto own = process_cpu(root, true)) {
    total += own->first;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return total;
  }
  while (const dirent* entry = readdir(proc)) {
    const std::string_view name = entry->d_name;
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid == root) {
      continue;
    }
    if (const auto child = process_cpu(pid, false); child && child->second == root) {
      total += child->first;
    }
  }
  closedir(proc);
  return total;
}

// Connection attempts the kernel dropped because a listening socket's queue was full
// (TcpExt ListenDrops), counted for every listener of this network namespace. A dropped SYN is
// sent again by the client after a second, so each is a second added to one request.
std::int64_t listen_drops() {
  std::ifstream file("/proc/net/netstat");
  std::string names;
  std::string values;
  while (std::getline(file, names) && std::getline(file, values)) {
    if (names.rfind("TcpExt:", 0) != 0) {
      continue;
    }
    std::istringstream name_fields(names);
    std::istringstream value_fields(values);
    std::string name;
    std::string value;
    while (name_fields >> name && value_fields >> value) {
      if (name == "ListenDrops") {
        return std::stoll(value);
      }
    }
  }
  return 0;
}

// Seconds all cores together spent idle or waiting for the disk. The busy time /proc/stat also
// shows is sampled at the timer tick, which misses short bursts, while idle time is measured
// exactly; so the busy share is the elapsed time less this.
double machine_idle_seconds() {
  std::ifstream file("/proc/stat");
  std::string label;
  file >> label;
  std::vector<double> ticks;
  double value = 0;
  for (int at = 0; at < 5 && file >> value; ++at) {
    ticks.push_back(value);
  }
  if (label != "cpu" || ticks.size() < 5) {
    return 0;
  }
  return (ticks[3] + ticks[4]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Options {
  sockaddr_in address{};
  std::string host_header;
  std::string label = "server";
  std::string tag = "bench";
  std::vector<int> steps;
  std::set<int> always;  // counts measured whatever the ramp found before them
  int bisect = 2;
  Nanos warmup = 5 * kSecond;
  Nanos window = 20 * kSecond;
  Nanos timeout = 10 * kSecond;  // AgentAPIClient::TIMEOUT_SECONDS
  double p99_limit_ms = 50;
  int register_concurrency = 16;
  long server_pid = 0;
  long database_pid = 0;
  std::string results;
};

struct StepResult {
  int devices = 0;
  double offered_rps = 0;
  double achieved_rps = 0;
  KindStats policy;
  KindStats heartbeat;
  Histogram all;
  Histogram send_lag;
  std::int64_t held_back = 0;  // sends that waited for a free connection slot
  std::int64_t late_sends = 0;
  bool behind = false;
  CpuSample cpu;  // shares of one core over the window, in percent; machine: of all cores
  double seconds = 0;
  bool holds = false;
  std::int64_t listen_drops = 0;
  std::string server_memory;
};

struct Registration {
  std::int64_t done = 0;
  std::int64_t failed = 0;
  double seconds = 0;
  std::int64_t listen_drops = 0;
  Histogram latency;
  std::map<std::string, std::int64_t> errors;
};

class Load {
 public:
  explicit Load(Options options) : options_(std::move(options)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    }
    // Every exchange in flight is a descriptor: as many as the system lets this process have,
    // less a margin for its own files.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit wanted{1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    max_in_flight_ = static_cast<std::size_t>(std::max<rlim_t>(limit.rlim_cur, 128) - 64);
  }
  ~Load() { close(epoll_); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  std::size_t connection_limit() const { return max_in_flight_; }

  // Registers devices until `count` are; failed ones are tried again twice. Closed loop, a few
  // at a time, as agents starting one after the other would.
  Registration register_up_to(int count) {
    Registration result;
    registration_ = &result;
    const Nanos started = monotonic_now();
    const std::int64_t drops_before = listen_drops();
    if (registered_.size() < static_cast<std::size_t>(count)) {
      registered_.resize(static_cast<std::size_t>(count), false);
    }
    for (int round = 0; round < 3; ++round) {
      for (int device = 0; device < count; ++device) {
        if (!registered_[static_cast<std::size_t>(device)]) {
          to_register_.push_back(static_cast<std::uint32_t>(device));
        }
      }
      if (to_register_.empty()) {
        break;
      }
      result.failed = 0;
      while (!to_register_.empty() || in_flight_ > 0) {
        while (!to_register_.empty() &&
               in_flight_ < static_cast<std::size_t>(options_.register_concurrency)) {
          const std::uint32_t device = to_register_.front();
          to_register_.pop_front();
          start(Kind::registration, device, monotonic_now());
        }
        pump(monotonic_now() + kSecond);
      }
    }
    result.seconds = static_cast<double>(monotonic_now() - started) / kSecond;
    result.listen_drops = listen_drops() - drops_before;
    registration_ = nullptr;
    return result;
  }

  StepResult run_step(int devices) {
    StepResult result;
    result.devices = devices;
    step_ = &result;
    const Nanos origin = monotonic_now() + 50 * kMilli;
    window_start_ = origin + options_.warmup;
    window_end_ = window_start_ + options_.window;
    // Device i's 30 s cycle starts i/N of the way through it; its passes are 10 s apart, also
    // before its first heartbeat, so that the first 10 s already carry the full rate.
    schedule_ = {};
    for (int device = 0; device < devices; ++device) {
      const Nanos phase = static_cast<Nanos>(device) * kPassesPerHeartbeat * kPass / devices;
      Pass pass{origin + phase % kPass, static_cast<std::uint32_t>(device),
                static_cast<int>(-(phase / kPass))};
      schedule_.push(pass);
    }
    bool started_window = false;
    bool ended_window = false;
    CpuSample at_start;
    while (true) {
      const Nanos now = monotonic_now();
      if (!started_window && now >= window_start_) {
        started_window = true;
        at_start = sample_cpu();
      }
      if (!ended_window && now >= window_end_) {
        ended_window = true;
        const CpuSample at_end = sample_cpu();
        const double seconds = static_cast<double>(at_end.taken - at_start.taken) / kSecond;
        result.cpu.generator = 100 * (at_end.generator - at_start.generator) / seconds;
        result.cpu.server = 100 * (at_end.server - at_start.server) / seconds;
        result.cpu.database = 100 * (at_end.database - at_start.database) / seconds;
        const double cores = static_cast<double>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
        result.cpu.machine_busy =
            100 * (1 - (at_end.machine_idle - at_start.machine_idle) / seconds / cores);
        result.listen_drops = at_end.listen_drops - at_start.listen_drops;
        result.server_memory = server_memory();
      }
      if (ended_window) {
        schedule_ = {};  // the step sends nothing more; what is in flight is waited for
      }
      if (ended_window && in_flight_ == 0 && held_.empty()) {
        break;
      }
      Nanos wake = now + kSecond;
      if (!started_window) {
        wake = std::min(wake, window_start_);
      } else if (!ended_window) {
        wake = std::min(wake, window_end_);
      }
      pump(wake);
    }
    step_ = nullptr;
    const double seconds = static_cast<double>(options_.window) / kSecond;
    result.seconds = seconds;
    result.offered_rps = static_cast<double>(devices) / 10.0 + static_cast<double>(devices) / 30.0;
    result.achieved_rps = static_cast<double>(result.policy.ok_arrived_in_window +
                                              result.heartbeat.ok_arrived_in_window) /
                          seconds;
    result.all.merge(result.policy.latency);
    result.all.merge(result.heartbeat.latency);
    result.late_sends = result.send_lag.above(kLateSend / kMicro);
    result.behind = result.send_lag.total() > 0 &&
                    static_cast<double>(result.late_sends) >
                        kBehindShare * static_cast<double>(result.send_lag.total());
    const std::int64_t errors = result.policy.error_count() + result.heartbeat.error_count();
    const std::int64_t unanswered =
        result.policy.planned + result.heartbeat.planned - result.all.total() - errors;
    result.holds = errors == 0 && unanswered == 0 && result.all.total() > 0 &&
                   result.all.percentile_ms(0.99) < options_.p99_limit_ms;
    return result;
  }

 private:
  // One pass of one device: `number` counts from its cycle's start, negative before it.
  struct Pass {
    Nanos at;
    std::uint32_t device;
    int number;
    bool operator>(const Pass& other) const { return at > other.at; }
  };

  enum class State : std::uint8_t { free, connecting, sending, receiving };

  struct Exchange {
    int fd = -1;
    std::uint32_t generation = 0;
    State state = State::free;
    Kind kind = Kind::policy;
    bool measured = false;
    std::uint32_t device = 0;
    Nanos planned = 0;
    std::string request;
    std::size_t written = 0;
    std::string answer;
  };

  struct Held {
    Kind kind;
    std::uint32_t device;
    Nanos planned;
  };

  struct Deadline {
    Nanos at;
    std::uint32_t slot;
    std::uint32_t generation;
  };

  std::string hardware_id(std::uint32_t device) const {
    return options_.tag + "-hw-" + std::to_string(device);
  }

  std::string request_text(Kind kind, std::uint32_t device) const {
    // What libcurl sends for the agent: Host, Accept, the agent's headers, an empty Expect
    // (which libcurl leaves out), and the body's length.
    std::string head;
    std::string body;
    if (kind == Kind::registration) {
      body = "{\"device_name\":\"" + options_.tag + "-pc-" + std::to_string(device) +
             "\",\"hardware_id\":\"" + hardware_id(device) + "\",\"target_username\":\"child" +
             std::to_string(device % 1000) + "\"}";
      head = "POST /api/agent/register HTTP/1.1\r\n";
    } else if (kind == Kind::heartbeat) {
      body = "{\"client_time\":\"" + utc_instant_now() + "\",\"target_username\":\"child" +
             std::to_string(device % 1000) + "\"}";
      head = "POST /api/agent/heartbeat HTTP/1.1\r\n";
    } else {
      head = "GET /api/agent/policy HTTP/1.1\r\n";
    }
    head += "Host: " + options_.host_header + "\r\nAccept: */*\r\n";
    if (kind != Kind::registration) {
      head += "X-Hardware-ID: " + hardware_id(device) + "\r\n";
    }
    if (!body.empty()) {
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    return head + "\r\n" + body;
  }

  CpuSample sample_cpu() const {
    CpuSample sample;
    sample.taken = monotonic_now();
    sample.generator = process_cpu_seconds();
    if (options_.server_pid > 0) {
      if (const auto server = process_cpu(options_.server_pid, true)) {
        sample.server = server->first;
      }
    }
    if (options_.database_pid > 0) {
      sample.database = process_tree_cpu(options_.database_pid);
    }
    sample.machine_idle = machine_idle_seconds();
    sample.listen_drops = listen_drops();
    return sample;
  }

  std::string server_memory() const {
    if (options_.server_pid <= 0) {
      return "";
    }
    std::ifstream file("/proc/" + std::to_string(options_.server_pid) + "/status");
    std::string line;
    std::string resident;
    std::string threads;
    while (std::getline(file, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        resident = line.substr(6);
      } else if (line.rfind("Threads:", 0) == 0) {
        threads = line.substr(8);
      }
    }
    const auto squeeze = [](std::string text) {
      text.erase(0, text.find_first_not_of(" \t"));
      return text;
    };
    return squeeze(resident) + " resident, " + squeeze(threads) + " threads";
  }

  // Runs what is due, then waits for the sockets until `wake` at the latest.
  void pump(Nanos wake) {
    Nanos now = monotonic_now();
    launch_due_passes(now);
    expire(now);
    if (!schedule_.empty() && schedule_.top().at < window_end_) {
      wake = std::min(wake, schedule_.top().at);
    }
    if (!deadlines_.empty()) {
      wake = std::min(wake, deadlines_.front().at);
    }
    const Nanos wait = std::max<Nanos>(0, wake - now);
    const timespec timeout{static_cast<time_t>(wait / kSecond), static_cast<long>(wait % kSecond)};
    std::array<epoll_event, 512> events{};
    const int ready =
        epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) {
        return;
      }
      throw std::runtime_error(std::string("epoll_pwait2: ") + std::strerror(errno));
    }
    for (int at = 0; at < ready; ++at) {
      const std::uint64_t data = events[static_cast<std::size_t>(at)].data.u64;
      const auto slot = static_cast<std::uint32_t>(data & 0xffffffffU);
      const auto generation = static_cast<std::uint32_t>(data >> 32);
      if (slot < slots_.size() && slots_[slot].generation == generation &&
          slots_[slot].state != State::free) {
        advance(slot);
      }
    }
  }

  void launch_due_passes(Nanos now) {
    while (!schedule_.empty() && schedule_.top().at <= now) {
      Pass pass = schedule_.top();
      schedule_.pop();
      if (pass.at >= window_end_) {
        schedule_ = {};  // the step's sending is over
        break;
      }
      const bool heartbeat_first =
          ((pass.number % kPassesPerHeartbeat) + kPassesPerHeartbeat) % kPassesPerHeartbeat == 0;
      launch(heartbeat_first ? Kind::heartbeat : Kind::policy, pass.device, pass.at);
      pass.at += kPass;
      ++pass.number;
      schedule_.push(pass);
    }
  }

  void launch(Kind kind, std::uint32_t device, Nanos planned) {
    if (in_flight_ >= max_in_flight_ || !held_.empty()) {
      held_.push_back({kind, device, planned});
      if (step_ != nullptr && measured(planned)) {
        ++step_->held_back;
      }
      return;
    }
    start(kind, device, planned);
  }

  bool measured(Nanos planned) const { return planned >= window_start_ && planned < window_end_; }

  KindStats* stats_for(Kind kind) {
    if (step_ == nullptr) {
      return nullptr;
    }
    return kind == Kind::policy ? &step_->policy : &step_->heartbeat;
  }

  void start(Kind kind, std::uint32_t device, Nanos planned) {
    const Nanos now = monotonic_now();
    const bool counted = kind != Kind::registration && step_ != nullptr && measured(planned);
    if (counted) {
      step_->send_lag.add((now - planned) / kMicro);
      ++stats_for(kind)->planned;
    }
    std::uint32_t slot = 0;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Exchange& exchange = slots_[slot];
    exchange.kind = kind;
    exchange.device = device;
    exchange.planned = planned;
    exchange.measured = counted;
    exchange.request = request_text(kind, device);
    exchange.written = 0;
    exchange.answer.clear();
    exchange.state = State::connecting;
    ++in_flight_;

    exchange.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (exchange.fd < 0) {
      finish(slot, 0, errno_reason(errno));
      return;
    }
    if (connect(exchange.fd, reinterpret_cast<const sockaddr*>(&options_.address),
                sizeof options_.address) != 0 &&
        errno != EINPROGRESS) {
      finish(slot, 0, errno_reason(errno));
      return;
    }
    epoll_event interest{};
    interest.events = EPOLLOUT;
    interest.data.u64 = (static_cast<std::uint64_t>(exchange.generation) << 32) | slot;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, exchange.fd, &interest) != 0) {
      finish(slot, 0, errno_reason(errno));
      return;
    }
    deadlines_.push_back({now + options_.timeout, slot, exchange.generation});
  }

  static std::string errno_reason(int error) {
    switch (error) {
      case ECONNREFUSED:
        return "connection refused";
      case ECONNRESET:
        return "connection reset";
      case EPIPE:
        return "broken pipe";
      case EADDRNOTAVAIL:
        return "no local port left (generator)";
      case EMFILE:
      case ENFILE:
        return "no descriptor left (generator)";
      case ETIMEDOUT:
        return "TCP time-out";
      default:
        return std::string("error: ") + std::strerror(error);
    }
  }

  void advance(std::uint32_t slot) {
    Exchange& exchange = slots_[slot];
    if (exchange.state == State::connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(exchange.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        finish(slot, 0, errno_reason(error));
        return;
      }
      exchange.state = State::sending;
    }
    if (exchange.state == State::sending) {
      while (exchange.written < exchange.request.size()) {
        const ssize_t sent = send(exchange.fd, exchange.request.data() + exchange.written,
                                  exchange.request.size() - exchange.written, MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
          }
          finish(slot, 0, errno_reason(errno));
          return;
        }
        exchange.written += static_cast<std::size_t>(sent);
      }
      exchange.state = State::receiving;
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.u64 = (static_cast<std::uint64_t>(exchange.generation) << 32) | slot;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, exchange.fd, &interest);
      return;
    }
    char buffer[16384];
    while (true) {
      const ssize_t got = recv(exchange.fd, buffer, sizeof buffer, 0);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return;
        }
        finish(slot, 0, errno_reason(errno));
        return;
      }
      if (got == 0) {
        finish(slot, 0, "closed before the whole answer");
        return;
      }
      exchange.answer.append(buffer, static_cast<std::size_t>(got));
      if (const int status = complete_status(exchange.answer); status != 0) {
        finish(slot, status, status == 200 ? "" : "HTTP " + std::to_string(status));
        return;
      }
      if (exchange.answer.size() > kMaxAnswerBytes) {
        finish(slot, 0, "answer too large");
        return;
      }
    }
  }

  // The answer's status once all of it is in (as its Content-Length says), else 0.
  static int complete_status(const std::string& answer) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      return 0;
    }
    int status = 0;
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0 ||
        std::from_chars(answer.data() + 9, answer.data() + 12, status).ec != std::errc()) {
      return 599;  // not HTTP: reported as such rather than waited on
    }
    std::size_t length = 0;
    std::size_t line = answer.find("\r\n") + 2;
    while (line < head_end) {
      const std::size_t line_end = answer.find("\r\n", line);
      const std::string_view header(answer.data() + line, line_end - line);
      constexpr std::string_view kLength = "content-length:";
      if (header.size() > kLength.size() &&
          std::equal(kLength.begin(), kLength.end(), header.begin(), [](char want, char have) {
            return want == static_cast<char>(std::tolower(static_cast<unsigned char>(have)));
          })) {
        std::string_view number = header.substr(kLength.size());
        while (!number.empty() && number.front() == ' ') {
          number.remove_prefix(1);
        }
        std::from_chars(number.data(), number.data() + number.size(), length);
      }
      line = line_end + 2;
    }
    return answer.size() >= head_end + 4 + length ? status : 0;
  }

  void finish(std::uint32_t slot, int status, const std::string& reason) {
    const Nanos now = monotonic_now();
    Exchange& exchange = slots_[slot];
    if (exchange.fd >= 0) {
      // Closing removes it from the epoll set; the client closes first, as libcurl does.
      close(exchange.fd);
      exchange.fd = -1;
    }
    const Kind kind = exchange.kind;
    const std::uint32_t device = exchange.device;
    const bool ok = status == 200;
    if (kind == Kind::registration) {
      if (registration_ != nullptr) {
        if (ok) {
          ++registration_->done;
          registration_->latency.add((now - exchange.planned) / kMicro);
          registered_[device] = true;
        } else {
          ++registration_->failed;
          ++registration_->errors[reason];
        }
      }
    } else if (KindStats* stats = stats_for(kind)) {
      if (ok && now >= window_start_ && now < window_end_) {
        ++stats->ok_arrived_in_window;
      }
      if (exchange.measured) {
        if (ok) {
          ++stats->ok;
          stats->latency.add((now - exchange.planned) / kMicro);
        } else {
          ++stats->errors[reason];
        }
      }
    }
    exchange.state = State::free;
    ++exchange.generation;
    exchange.request.clear();
    exchange.answer.clear();
    exchange.answer.shrink_to_fit();
    free_slots_.push_back(slot);
    --in_flight_;

    // The agent fetches the policy right after the heartbeat's answer, whatever it was.
    if (kind == Kind::heartbeat && step_ != nullptr && now < window_end_) {
      launch(Kind::policy, device, now);
    }
    // A start that fails at once ends here again: only the outermost call takes from the queue.
    if (!starting_held_) {
      starting_held_ = true;
      while (!held_.empty() && in_flight_ < max_in_flight_) {
        const Held next = held_.front();
        held_.pop_front();
        start(next.kind, next.device, next.planned);
      }
      starting_held_ = false;
    }
  }

  void expire(Nanos now) {
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      const Deadline due = deadlines_.front();
      deadlines_.pop_front();
      if (slots_[due.slot].generation == due.generation && slots_[due.slot].state != State::free) {
        finish(due.slot, 0,
               "no answer within " + std::to_string(options_.timeout / kSecond) + " s");
      }
    }
    // Entries of exchanges that ended long ago are dropped from the front only; the queue stays
    // in order of time since every deadline is its start plus the same time-out.
  }

  Options options_;
  int epoll_ = -1;
  std::size_t max_in_flight_ = 0;
  std::vector<Exchange> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t in_flight_ = 0;
  std::deque<Deadline> deadlines_;
  std::deque<Held> held_;
  bool starting_held_ = false;
  std::priority_queue<Pass, std::vector<Pass>, std::greater<>> schedule_;
  Nanos window_start_ = 0;
  Nanos window_end_ = 0;
  StepResult* step_ = nullptr;
  Registration* registration_ = nullptr;
  std::deque<std::uint32_t> to_register_;
  std::vector<bool> registered_;
};

std::string ms(double value) {
  if (std::isnan(value)) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.2f" : value < 100 ? "%.1f" : "%.0f", value);
  return text;
}

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string error_summary(const KindStats& stats) {
  std::string text;
  for (const auto& [reason, count] : stats.errors) {
    text += (text.empty() ? "" : ", ") + reason + " ×" + std::to_string(count);
  }
  return text;
}

void print_step(const StepResult& step, const Options& options, std::size_t connection_limit) {
  std::cout << "\n--- " << step.devices << " devices: offered " << fixed(step.offered_rps, 1)
            << " req/s (policy " << fixed(step.devices / 10.0, 1) << ", heartbeat "
            << fixed(step.devices / 30.0, 1) << "), measured " << fixed(step.seconds, 0)
            << " s after a " << options.warmup / kSecond << " s warm-up\n";
  std::cout << "    answered with 200 in the window: " << fixed(step.achieved_rps, 1) << " req/s\n";
  std::printf("    %-10s %8s %8s %7s %8s %8s %8s %9s %8s\n", "kind", "planned", "200", "errors",
              "p50 ms", "p90 ms", "p99 ms", "p99.9 ms", "max ms");
  const auto row = [](const char* name, std::int64_t planned, std::int64_t ok, std::int64_t errors,
                      const Histogram& latency) {
    std::printf("    %-10s %8lld %8lld %7lld %8s %8s %8s %9s %8s\n", name,
                static_cast<long long>(planned), static_cast<long long>(ok),
                static_cast<long long>(errors), ms(latency.percentile_ms(0.50)).c_str(),
                ms(latency.percentile_ms(0.90)).c_str(), ms(latency.percentile_ms(0.99)).c_str(),
                ms(latency.percentile_ms(0.999)).c_str(),
                latency.total() ? ms(latency.max_ms()).c_str() : "-");
  };
  row("policy", step.policy.planned, step.policy.ok, step.policy.error_count(),
      step.policy.latency);
  row("heartbeat", step.heartbeat.planned, step.heartbeat.ok, step.heartbeat.error_count(),
      step.heartbeat.latency);
  row("all", step.policy.planned + step.heartbeat.planned, step.policy.ok + step.heartbeat.ok,
      step.policy.error_count() + step.heartbeat.error_count(), step.all);
  for (const auto* stats : {&step.policy, &step.heartbeat}) {
    if (!stats->errors.empty()) {
      std::cout << "    " << (stats == &step.policy ? "policy" : "heartbeat")
                << " errors: " << error_summary(*stats) << "\n";
    }
  }
  std::cout << "    generator: sends left p50 " << ms(step.send_lag.percentile_ms(0.5)) << " / p99 "
            << ms(step.send_lag.percentile_ms(0.99)) << " / max " << ms(step.send_lag.max_ms())
            << " ms after their planned moment; " << step.late_sends << " more than "
            << kLateSend / kMilli << " ms late; " << step.held_back << " waited for one of its "
            << connection_limit << " connections"
            << (step.behind ? "  => BEHIND ITS SCHEDULE: the latencies include its own delay" : "")
            << "\n";
  std::cout << "    CPU over the window, in % of one core: server " << fixed(step.cpu.server, 0);
  if (options.database_pid > 0) {
    std::cout << ", PostgreSQL " << fixed(step.cpu.database, 0);
  }
  std::cout << ", generator " << fixed(step.cpu.generator, 0) << "; whole machine "
            << fixed(step.cpu.machine_busy, 0) << "% of its cores busy\n";
  std::cout << "    connection attempts dropped at a full listen queue (the whole machine): "
            << step.listen_drops << "; answers that took over 1 s (as one whose first SYN was "
            << "dropped does): " << step.all.above(kSecond / kMicro) << "\n";
  if (!step.server_memory.empty()) {
    std::cout << "    server: " << step.server_memory << "\n";
  }
  std::cout << "    " << (step.holds ? "holds" : "does not hold") << ": p99 "
            << ms(step.all.percentile_ms(0.99)) << " ms (limit " << ms(options.p99_limit_ms)
            << "), " << step.policy.error_count() + step.heartbeat.error_count() << " errors\n"
            << std::flush;
}

void write_step(std::ostream& out, const Options& options, const StepResult& step) {
  out << options.label << "\tstep\t" << step.devices << "\t" << fixed(step.offered_rps, 1) << "\t"
      << fixed(step.achieved_rps, 1);
  for (const KindStats* stats : {&step.policy, &step.heartbeat}) {
    out << "\t" << stats->ok << "\t" << stats->error_count();
    for (const double fraction : {0.5, 0.9, 0.99, 0.999}) {
      out << "\t" << ms(stats->latency.percentile_ms(fraction));
    }
    out << "\t" << (stats->latency.total() ? ms(stats->latency.max_ms()) : "-");
  }
  out << "\t" << ms(step.all.percentile_ms(0.99)) << "\t" << ms(step.send_lag.percentile_ms(0.99))
      << "\t" << (step.behind ? "behind" : "kept") << "\t" << fixed(step.cpu.server, 0) << "\t"
      << (options.database_pid > 0 ? fixed(step.cpu.database, 0) : "-") << "\t"
      << fixed(step.cpu.generator, 0) << "\t" << fixed(step.cpu.machine_busy, 0) << "\t"
      << step.listen_drops << "\t" << (step.holds ? "holds" : "fails") << "\n";
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    int value = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (error != std::errc() || end != item.data() + item.size() || value <= 0) {
      throw std::invalid_argument("not a device count: " + item);
    }
    counts.push_back(value);
  }
  return counts;
}

double parse_number(const std::string& text, const std::string& name, double low, double high) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= low && value <= high)) {
    throw std::invalid_argument(name + " needs a number from " + fixed(low, 0) + " to " +
                                fixed(high, 0));
  }
  return value;
}

const char* kUsage =
    "usage: server_load --server HOST:PORT --steps N,N,... [options]\n"
    "  --server HOST:PORT        the halvenor-server to load (an IPv4 address)\n"
    "  --steps N,N,...           device counts, run from the smallest up; after the first count\n"
    "                            that does not hold, only the --always ones still run\n"
    "  --always N,N,...          counts measured whatever came before (also run when not in\n"
    "                            --steps)\n"
    "  --bisect K                tries between the largest count that held and the smallest that\n"
    "                            did not (default 2)\n"
    "  --warmup S --seconds S    warm-up and measured window of each step (default 5 and 20)\n"
    "  --p99-ms MS               the p99 a count must stay under to hold (default 50)\n"
    "  --timeout S               a request's time-out, the agent's 10 s by default\n"
    "  --register-concurrency N  registrations in flight at once (default 16)\n"
    "  --server-pid PID          the server, for its CPU time and memory\n"
    "  --database-pid PID        the PostgreSQL postmaster, for its and its backends' CPU time\n"
    "  --label TEXT              names the run in --results (default server)\n"
    "  --tag TEXT                prefix of the devices' hardware ids (default bench)\n"
    "  --results FILE            appends a tab-separated line per step and the capacity found\n";

Options parse_options(int argc, char** argv) {
  Options options;
  bool have_server = false;
  for (int at = 1; at < argc; ++at) {
    const std::string name = argv[at];
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (at + 1 >= argc) {
      throw std::invalid_argument(name + " needs a value");
    }
    const std::string value = argv[++at];
    if (name == "--server") {
      const std::size_t colon = value.rfind(':');
      const std::string host = value.substr(0, colon);
      if (colon == std::string::npos ||
          inet_pton(AF_INET, host.c_str(), &options.address.sin_addr) != 1) {
        throw std::invalid_argument("--server needs IPV4:PORT, not " + value);
      }
      options.address.sin_family = AF_INET;
      options.address.sin_port = htons(
          static_cast<std::uint16_t>(parse_number(value.substr(colon + 1), "the port", 1, 65535)));
      options.host_header = value;
      have_server = true;
    } else if (name == "--steps") {
      options.steps = parse_counts(value);
    } else if (name == "--always") {
      for (const int count : parse_counts(value)) {
        options.always.insert(count);
      }
    } else if (name == "--bisect") {
      options.bisect = static_cast<int>(parse_number(value, name, 0, 20));
    } else if (name == "--warmup") {
      options.warmup = static_cast<Nanos>(parse_number(value, name, 0, 3600) * kSecond);
    } else if (name == "--seconds") {
      options.window = static_cast<Nanos>(parse_number(value, name, 1, 3600) * kSecond);
    } else if (name == "--p99-ms") {
      options.p99_limit_ms = parse_number(value, name, 0.001, 1e6);
    } else if (name == "--timeout") {
      options.timeout = static_cast<Nanos>(parse_number(value, name, 0.1, 600) * kSecond);
    } else if (name == "--register-concurrency") {
      options.register_concurrency = static_cast<int>(parse_number(value, name, 1, 10000));
    } else if (name == "--server-pid") {
      options.server_pid = static_cast<long>(parse_number(value, name, 1, 1e9));
    } else if (name == "--database-pid") {
      options.database_pid = static_cast<long>(parse_number(value, name, 1, 1e9));
    } else if (name == "--label") {
      options.label = value;
    } else if (name == "--tag") {
      options.tag = value;
    } else if (name == "--results") {
      options.results = value;
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (!have_server) {
    throw std::invalid_argument("--server is missing");
  }
  if (options.steps.empty() && options.always.empty()) {
    throw std::invalid_argument("--steps is missing");
  }
  return options;
}

// Halfway, kept to two significant figures so that the counts read as chosen.
int between(int low, int high) {
  const double middle = (static_cast<double>(low) + high) / 2;
  const double unit = std::pow(10.0, std::floor(std::log10(middle)) - 1);
  return static_cast<int>(std::round(middle / unit) * unit);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "server_load: " << e.what() << "\n" << kUsage;
    return 2;
  }
  std::ofstream results;
  if (!options.results.empty()) {
    results.open(options.results, std::ios::app);
    if (!results) {
      std::cerr << "server_load: cannot write " << options.results << "\n";
      return 2;
    }
  }

  try {
    Load load(options);
    std::cout << "server_load: " << options.label << " at " << options.host_header
              << "; one thread, open-loop; p99 limit " << ms(options.p99_limit_ms) << " ms\n"
              << std::flush;
    std::set<int> counts(options.steps.begin(), options.steps.end());
    counts.insert(options.always.begin(), options.always.end());
    std::map<int, StepResult> done;
    std::optional<int> first_failure;

    const auto run = [&](int devices) {
      const Registration registration = load.register_up_to(devices);
      if (registration.done + registration.failed > 0) {
        std::cout << "\nregistered " << registration.done << " devices in "
                  << fixed(registration.seconds, 1) << " s ("
                  << fixed(static_cast<double>(registration.done) /
                               std::max(registration.seconds, 1e-9),
                           0)
                  << "/s, " << options.register_concurrency << " at a time): p50 "
                  << ms(registration.latency.percentile_ms(0.5)) << " ms, p99 "
                  << ms(registration.latency.percentile_ms(0.99)) << " ms, max "
                  << ms(registration.latency.max_ms()) << " ms";
        for (const auto& [reason, count] : registration.errors) {
          std::cout << "; " << reason << " ×" << count;
        }
        std::cout << "; " << registration.listen_drops
                  << " connection attempts dropped at a full listen queue";
        std::cout << "\n" << std::flush;
        if (results.is_open()) {
          results << options.label << "\tregister\t" << registration.done << "\t"
                  << fixed(registration.seconds, 1) << "\t"
                  << ms(registration.latency.percentile_ms(0.5)) << "\t"
                  << ms(registration.latency.percentile_ms(0.99)) << "\t"
                  << ms(registration.latency.max_ms()) << "\t" << registration.failed << "\t"
                  << registration.listen_drops << "\n"
                  << std::flush;
        }
      }
      StepResult step = load.run_step(devices);
      print_step(step, options, load.connection_limit());
      if (results.is_open()) {
        write_step(results, options, step);
        results.flush();
      }
      if (!step.holds && (!first_failure || devices < *first_failure)) {
        first_failure = devices;
      }
      done[devices] = std::move(step);
    };

    for (const int devices : counts) {
      if (first_failure && devices > *first_failure && options.always.count(devices) == 0) {
        continue;
      }
      run(devices);
    }
    // The largest count that held below the first that did not; then halfway tries.
    const auto largest_holding = [&] {
      int best = 0;
      for (const auto& [devices, step] : done) {
        if (step.holds && (!first_failure || devices < *first_failure)) {
          best = std::max(best, devices);
        }
      }
      return best;
    };
    for (int tries = 0; first_failure && tries < options.bisect; ++tries) {
      const int low = largest_holding();
      const int middle = between(low, *first_failure);
      if (middle <= low || middle >= *first_failure || done.count(middle) != 0) {
        break;
      }
      std::cout << "\n(between " << low << " and " << *first_failure << ")";
      run(middle);
    }
    const int capacity = largest_holding();
    std::string verdict;
    if (!first_failure) {
      verdict = "at least " + std::to_string(capacity) + " (the largest count tried)";
    } else if (capacity == 0) {
      verdict = "fewer than " + std::to_string(*first_failure) + " (no count held)";
    } else {
      verdict = std::to_string(capacity) + " (" + std::to_string(*first_failure) + " did not hold)";
    }
    std::cout << "\n"
              << options.label << ": devices held with p99 < " << ms(options.p99_limit_ms)
              << " ms and no errors: " << verdict << "\n";
    if (results.is_open()) {
      results << options.label << "\tcapacity\t" << capacity << "\t"
              << (first_failure ? std::to_string(*first_failure) : "-") << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "server_load: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
