#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fake_tray.h"

namespace halvenor::testing {

// A UTC moment written as its calendar parts, for readable test data.
inline platform::UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros = 0) {
  using namespace std::chrono;
  return platform::UtcTime(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} +
                           microseconds{micros});
}

// What a recording fake keeps at most: far more than any test looks at, and little enough that a
// loop that never ends fills no memory before its test's limit ends it.
inline constexpr std::size_t kMaxRecorded = 10'000;

// A clock that moves only when told to, or when someone sleeps on it.
class FakeClock final : public platform::Clock {
 public:
  FakeClock();
  double monotonic() const override;
  platform::UtcTime utc_now() const override;
  void sleep(double seconds) override;

  void advance(double seconds);  // both clocks move together
  void set_monotonic(double seconds);
  void set_utc(platform::UtcTime moment);  // the wall clock alone (a user changing the time)
  // The first sleeps, in order (at most kMaxRecorded of them: the start of a loop is what tests
  // look at), and how many there were in all.
  std::vector<double> sleeps() const;
  std::size_t sleep_count() const;

 private:
  mutable std::mutex mutex_;
  double monotonic_ = 1000.0;
  platform::UtcTime utc_;
  std::vector<double> sleeps_;
  std::size_t sleep_count_ = 0;
};

// Passes everything to a FakeClock and adds what loop tests need: a hook after every sleep (to
// stop a loop or change the world between passes) and wall-clock reads that fail on demand.
class HookedClock final : public platform::Clock {
 public:
  explicit HookedClock(FakeClock& inner) : inner_(inner) {}
  double monotonic() const override { return inner_.monotonic(); }
  platform::UtcTime utc_now() const override {
    if (failing_reads_ > 0) {
      --failing_reads_;
      throw std::runtime_error("clock unavailable");
    }
    return inner_.utc_now();
  }
  void sleep(double seconds) override {
    inner_.sleep(seconds);
    ++sleeps_;
    if (on_sleep_) {
      on_sleep_(sleeps_);
    }
  }

  void fail_next_reads(int count) { failing_reads_ = count; }
  void on_sleep(std::function<void(int)> hook) { on_sleep_ = std::move(hook); }
  int sleeps() const { return sleeps_; }

 private:
  FakeClock& inner_;
  mutable std::atomic<int> failing_reads_{0};
  std::atomic<int> sleeps_{0};
  std::function<void(int)> on_sleep_;
};

// Answers child processes from a script, by program name, and records every call.
class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    double timeout = 0;
  };

  Result<platform::ProcessOutput> run(const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      double timeout_seconds) override;

  // The answer for every later run of the program (the last one set wins).
  void answer(const std::string& program, std::string output, int exit_code = 0);
  // The answer for runs with exactly these arguments; it wins over the program's general one.
  void answer_call(const std::string& program, const std::vector<std::string>& arguments,
                   std::string output);
  void fail(const std::string& program, std::string error);
  // The first kMaxRecorded calls, in order.
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Result<platform::ProcessOutput>> answers_;
  std::vector<Call> calls_;
};

class FakeWorkstation final : public platform::Workstation {
 public:
  bool lock() override;
  std::string foreground_window_class() override;

  std::uint32_t last_input_tick() override;
  std::uint32_t tick_count() override;
  std::optional<ForegroundWindow> foreground_window() override;
  Size primary_screen_size() override;
  std::optional<std::string> session_client_name() override;

  void set_foreground(std::string class_name);
  void fail_foreground_query(bool fail);
  // Runs inside every lock() call, after it is counted (to change the world mid-pass).
  void on_lock(std::function<void()> hook);
  int lock_calls() const;

  void set_ticks(std::uint32_t last_input, std::uint32_t now);
  // From now on the last-input tick is derived as a display server derives it: every read first
  // moves the tick count on by `probe_milliseconds` (the time the query takes), then answers
  // that count minus `idle_milliseconds`.
  void set_input_probe(std::uint32_t idle_milliseconds, std::uint32_t probe_milliseconds);
  void set_foreground_rect(std::optional<Rect> rect);
  void set_screen(Size size);
  void set_session_client(std::optional<std::string> name);
  // How often a probe was asked: "last_input_tick", "tick_count", "foreground_window",
  // "primary_screen_size", "session_client_name", "foreground_window_class".
  int probe_calls(const std::string& probe) const;

 private:
  void count(const std::string& probe);
  mutable std::mutex mutex_;
  std::function<void()> on_lock_;
  int lock_calls_ = 0;
  std::string foreground_;
  bool fail_query_ = false;
  std::uint32_t last_input_ = 0;
  std::uint32_t now_ = 0;
  struct InputProbe {
    std::uint32_t idle_milliseconds;
    std::uint32_t probe_milliseconds;
  };
  std::optional<InputProbe> input_probe_;
  std::optional<Rect> rect_;
  Size screen_{1920, 1080};
  std::optional<std::string> client_ = std::string();
  std::map<std::string, int> probe_calls_;
};

class FakeSingleInstance final : public platform::SingleInstance {
 public:
  platform::InstanceClaim claim(const std::string& name) override;
  void fail_with(std::string error);
  // What claim() throws from now on: a std::runtime_error, or an int, which is no
  // std::exception at all.
  enum class Throw { nothing, standard, foreign };
  void throw_on_claim(Throw what);
  bool held(const std::string& name) const;

 private:
  class Marker;
  std::shared_ptr<std::set<std::string>> held_ = std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::string failure_;
  Throw throws_ = Throw::nothing;
};

// A reversible stand-in for the user-bound protection: blobs carry the protector's account
// name, so a blob made under another account does not read back.
class FakeSecretProtector final : public platform::SecretProtector {
 public:
  explicit FakeSecretProtector(std::string account = "kid") : account_(std::move(account)) {}
  Result<std::string> protect(std::string_view clear_bytes) override;
  Result<std::string> unprotect(std::string_view blob) override;
  void set_available(bool available) { available_ = available; }

 private:
  std::string account_;
  bool available_ = true;
};

class FakeHardwareIdSource final : public platform::HardwareIdSource {
 public:
  std::vector<platform::HardwareIdMethod> methods() const override { return methods_; }
  void set_methods(std::vector<platform::HardwareIdMethod> methods) {
    methods_ = std::move(methods);
  }

 private:
  std::vector<platform::HardwareIdMethod> methods_;
};

// Records every notification; can be told to fail.
class FakeNotifier final : public platform::Notifier {
 public:
  struct Shown {
    std::string title;
    std::string message;
    int display_seconds = 0;
  };
  Result<void> show(const std::string& title, const std::string& message,
                    int display_seconds) override;
  void fail_with(std::string error);
  // The first kMaxRecorded notifications, in order.
  std::vector<Shown> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::string failure_;
};

// Answers mapped drive letters from a script and records every share connection asked for.
// A letter without an answer fails, as an unmapped drive does.
class FakeNetworkShares final : public platform::NetworkShares {
 public:
  struct Connection {
    std::string unc;
    bool with_login = false;
    std::string username;
    std::string password;
  };

  Result<std::string> mapped_drive_remote_path(char letter) override;
  Result<void> connect(const std::string& unc,
                       const std::optional<platform::ShareLogin>& login) override;

  // The answer for `letter`, in either case, as the registry's key names ignore case.
  void map_drive(char letter, std::string remote_path);
  void fail_drive(char letter, std::string error);
  // Makes connect() fail with this reason; "" makes it succeed again.
  void fail_connections_with(std::string error);
  // The first kMaxRecorded connections asked for, in order, failed ones included.
  std::vector<Connection> connections() const;

 private:
  mutable std::mutex mutex_;
  std::map<char, Result<std::string>> drives_;
  std::vector<Connection> connections_;
  std::string connection_failure_;
};

// What FakeLauncher::exit_now throws instead of ending the process, so that a test sees the exit
// and goes on. Deliberately no std::exception: code that catches those must not swallow it.
struct ProcessExitRequested {
  int code = 0;
};

// Records the programs it is asked to start, starting none; can be told to fail.
class FakeLauncher final : public platform::Launcher {
 public:
  struct Detached {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  struct Elevated {
    std::filesystem::path installer;
    std::filesystem::path elevator;
  };

  Result<void> start_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments) override;
  Result<void> start_elevated(const std::filesystem::path& installer,
                              const std::filesystem::path& elevator) override;
  // Throws ProcessExitRequested{code}, after noting the code.
  [[noreturn]] void exit_now(int code) override;

  // Makes the starts fail with this reason ("" makes them succeed again); failed starts are
  // recorded too.
  void fail_detached_with(std::string error);
  void fail_elevated_with(std::string error);
  // The first kMaxRecorded starts of each kind, in order.
  std::vector<Detached> detached() const;
  std::vector<Elevated> elevated() const;
  // The code of every exit_now call, in order.
  std::vector<int> exits() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Detached> detached_;
  std::vector<Elevated> elevated_;
  std::vector<int> exits_;
  std::string detached_failure_;
  std::string elevated_failure_;
};

// The Windows way of finding the identifier: wmic first, then PowerShell.
std::vector<platform::HardwareIdMethod> windows_hardware_id_methods();

// Every platform service as a fake; by default the hardware identifier comes from a scripted
// "wmic".
struct FakePlatform {
  FakePlatform();
  FakeClock clock;
  FakeProcessRunner processes;
  FakeWorkstation workstation;
  FakeSingleInstance single_instance;
  FakeSecretProtector secrets;
  FakeHardwareIdSource hardware_id;
  FakeNotifier notifier;
  FakeTray tray;
  FakeNetworkShares shares;
  FakeLauncher launcher;
  // The real client: tests talk only to the backend double on loopback.
  std::unique_ptr<platform::HttpClient> http = platform::make_http_client();
  platform::Platform services{clock, processes, workstation, single_instance, secrets, hardware_id,
                              *http, notifier,  tray,        shares,          launcher};
};

inline constexpr const char* FAKE_HARDWARE_ID = "4c4c4544-0042-3510-8052-b4c04f4e4d32";

}  // namespace halvenor::testing
