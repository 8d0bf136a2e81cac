#include "support/fakes.h"

#include <algorithm>
#include <chrono>

namespace halvenor::testing {

using namespace std::chrono;

// Starts from a fixed moment rather than the real time, so results that contain a time are the
// same on each run.
FakeClock::FakeClock() : utc_(sys_days{year{2025} / 3 / 1} + hours{10} + minutes{4} + seconds{5}) {}

double FakeClock::monotonic() const {
  std::lock_guard guard(mutex_);
  return monotonic_;
}

platform::UtcTime FakeClock::utc_now() const {
  std::lock_guard guard(mutex_);
  return utc_;
}

// Returns at once: the time passes only in the two counters. From a monotonic 1000.0, sleep(1.5)
// leaves 1001.5 there and moves the wall clock on by the same 1.5 seconds.
void FakeClock::sleep(double seconds) {
  std::lock_guard guard(mutex_);
  // Counted outside the limit below, so the count stays right when a long loop has filled the
  // list.
  ++sleep_count_;
  if (sleeps_.size() < kMaxRecorded) {
    sleeps_.push_back(seconds);
  }
  monotonic_ += seconds;
  // The cast is needed because a duration in double does not convert to the clock's integer ticks
  // by itself; what is finer than one tick is cut off.
  utc_ += duration_cast<system_clock::duration>(duration<double>(seconds));
}

// Unlike sleep(), leaves no trace in the recorded sleeps, so a test can move time without
// disturbing what it counts.
void FakeClock::advance(double seconds) {
  std::lock_guard guard(mutex_);
  monotonic_ += seconds;
  utc_ += duration_cast<system_clock::duration>(duration<double>(seconds));
}

void FakeClock::set_monotonic(double seconds) {
  std::lock_guard guard(mutex_);
  monotonic_ = seconds;
}

void FakeClock::set_utc(platform::UtcTime moment) {
  std::lock_guard guard(mutex_);
  utc_ = moment;
}

std::vector<double> FakeClock::sleeps() const {
  std::lock_guard guard(mutex_);
  return sleeps_;
}

std::size_t FakeClock::sleep_count() const {
  std::lock_guard guard(mutex_);
  return sleep_count_;
}

// Looks for an answer to the exact command line first and to the program name second. With
// neither, it fails as a start of a program that is not installed would. The call is recorded
// before the lookup, so failed runs show in calls() too.
Result<platform::ProcessOutput> FakeProcessRunner::run(const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       double timeout_seconds) {
  std::lock_guard guard(mutex_);
  if (calls_.size() < kMaxRecorded) {
    calls_.push_back({program, arguments, timeout_seconds});
  }
  // The key is the program and its arguments, each argument led by a NUL. The NUL keeps the
  // borders apart: the single argument "a b" and the two arguments "a" and "b" give different
  // keys, which joining with spaces would not.
  std::string exact = program;
  for (const auto& argument : arguments) {
    exact += '\0' + argument;
  }
  if (const auto specific = answers_.find(exact); specific != answers_.end()) {
    // May be a failure as well as an output, since both kinds are stored in the same map.
    return specific->second;
  }
  const auto it = answers_.find(program);
  if (it == answers_.end()) {
    return Result<platform::ProcessOutput>::failure("cannot run '" + program +
                                                    "': No such file or directory");
  }
  return it->second;
}

// Stored under the bare program name, the key run() tries last. It replaces an earlier fail() for
// the program, but not answers given through answer_call().
void FakeProcessRunner::answer(const std::string& program, std::string output, int exit_code) {
  std::lock_guard guard(mutex_);
  answers_.insert_or_assign(program, Result<platform::ProcessOutput>::success(
                                         platform::ProcessOutput{std::move(output), exit_code}));
}

void FakeProcessRunner::answer_call(const std::string& program,
                                    const std::vector<std::string>& arguments, std::string output) {
  // Must be built just as run() builds its key, or the answer is never found. With no arguments
  // the key is the program name alone, the same entry that answer() and fail() write.
  std::string exact = program;
  for (const auto& argument : arguments) {
    exact += '\0' + argument;
  }
  std::lock_guard guard(mutex_);
  answers_.insert_or_assign(exact, Result<platform::ProcessOutput>::success(
                                       platform::ProcessOutput{std::move(output), 0}));
}

// Reaches only runs without an answer of their own: a command line set through answer_call() still
// succeeds after this.
void FakeProcessRunner::fail(const std::string& program, std::string error) {
  std::lock_guard guard(mutex_);
  answers_.insert_or_assign(program, Result<platform::ProcessOutput>::failure(std::move(error)));
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

// Reports success on each call. The count goes up before the hook runs, so a hook that reads
// lock_calls() sees the current call included.
bool FakeWorkstation::lock() {
  std::function<void()> hook;
  {
    std::lock_guard guard(mutex_);
    ++lock_calls_;
    // Copied under the mutex and called after its release: a hook that calls a setter of this
    // object would otherwise wait for a mutex its own thread holds. The copy also lets the hook
    // replace itself while it runs.
    hook = on_lock_;
  }
  if (hook) {
    hook();
  }
  return true;
}

void FakeWorkstation::on_lock(std::function<void()> hook) {
  std::lock_guard guard(mutex_);
  on_lock_ = std::move(hook);
}

// The caller must hold mutex_; locking here would deadlock the probes. A name seen for the first
// time starts from 0.
void FakeWorkstation::count(const std::string& probe) {
  ++probe_calls_[probe];
}

std::uint32_t FakeWorkstation::last_input_tick() {
  std::lock_guard guard(mutex_);
  count("last_input_tick");
  if (input_probe_) {
    // As a display server answers: the time since the input, against a clock that has moved on
    // while the probe asked.
    now_ += input_probe_->probe_milliseconds;
    // With a count of 100000, 5000 idle and 20 for the probe, the count becomes 100020 and the
    // answer 95020. Unsigned arithmetic wraps, so an idle time longer than the count still comes
    // out right when the caller subtracts in 32 bits: 1000 - 5000 gives 4294963296, and 1000 minus
    // that is 5000 again.
    return now_ - input_probe_->idle_milliseconds;
  }
  return last_input_;
}

std::uint32_t FakeWorkstation::tick_count() {
  std::lock_guard guard(mutex_);
  count("tick_count");
  return now_;
}

// The probe is counted before it can throw, so failed queries show in probe_calls() too.
std::optional<platform::Workstation::ForegroundWindow> FakeWorkstation::foreground_window() {
  std::lock_guard guard(mutex_);
  count("foreground_window");
  if (fail_query_) {
    throw std::runtime_error("foreground window query failed");
  }
  // Either part alone makes a window: a rectangle without a class name is returned with an empty
  // name. Only when both are unset is there no foreground window.
  if (foreground_.empty() && !rect_) {
    return std::nullopt;
  }
  return ForegroundWindow{foreground_, rect_};
}

platform::Workstation::Size FakeWorkstation::primary_screen_size() {
  std::lock_guard guard(mutex_);
  count("primary_screen_size");
  return screen_;
}

std::optional<std::string> FakeWorkstation::session_client_name() {
  std::lock_guard guard(mutex_);
  count("session_client_name");
  return client_;
}

// After set_input_probe() only `now` has an effect, because last_input_tick() then derives its
// answer and no longer reads last_input_.
void FakeWorkstation::set_ticks(std::uint32_t last_input, std::uint32_t now) {
  std::lock_guard guard(mutex_);
  last_input_ = last_input;
  now_ = now;
}

void FakeWorkstation::set_input_probe(std::uint32_t idle_milliseconds,
                                      std::uint32_t probe_milliseconds) {
  std::lock_guard guard(mutex_);
  input_probe_ = InputProbe{idle_milliseconds, probe_milliseconds};
}

void FakeWorkstation::set_foreground_rect(std::optional<Rect> rect) {
  std::lock_guard guard(mutex_);
  rect_ = rect;
}

void FakeWorkstation::set_screen(Size size) {
  std::lock_guard guard(mutex_);
  screen_ = size;
}

void FakeWorkstation::set_session_client(std::optional<std::string> name) {
  std::lock_guard guard(mutex_);
  client_ = std::move(name);
}

int FakeWorkstation::probe_calls(const std::string& probe) const {
  std::lock_guard guard(mutex_);
  const auto it = probe_calls_.find(probe);
  // Looked up with find, so that asking about a probe adds no entry; one that was never called
  // gives 0.
  return it == probe_calls_.end() ? 0 : it->second;
}

// Shares its class name and its failure switch with foreground_window(), but has its own counter.
std::string FakeWorkstation::foreground_window_class() {
  std::lock_guard guard(mutex_);
  count("foreground_window_class");
  if (fail_query_) {
    throw std::runtime_error("foreground window query failed");
  }
  return foreground_;
}

void FakeWorkstation::set_foreground(std::string class_name) {
  std::lock_guard guard(mutex_);
  foreground_ = std::move(class_name);
}

void FakeWorkstation::fail_foreground_query(bool fail) {
  std::lock_guard guard(mutex_);
  fail_query_ = fail;
}

int FakeWorkstation::lock_calls() const {
  std::lock_guard guard(mutex_);
  return lock_calls_;
}

// Stands for a held name: the name is taken for as long as this object lives. It shares ownership
// of the set and the mutex, so it may outlive the FakeSingleInstance that made it.
class FakeSingleInstance::Marker final : public platform::InstanceMarker {
 public:
  Marker(std::shared_ptr<std::set<std::string>> held, std::shared_ptr<std::mutex> mutex,
         std::string name)
      : held_(std::move(held)), mutex_(std::move(mutex)), name_(std::move(name)) {}
  ~Marker() override {
    // The same mutex that claim() locks, so a release and a claim on different threads cannot
    // touch the set at once.
    std::lock_guard guard(*mutex_);
    held_->erase(name_);
  }

 private:
  std::shared_ptr<std::set<std::string>> held_;
  std::shared_ptr<std::mutex> mutex_;
  std::string name_;
};

// The scripted outcomes come first, in this order: throw, failure, then the real bookkeeping. A
// claim that throws or fails leaves the set as it was, so the name can be claimed later.
platform::InstanceClaim FakeSingleInstance::claim(const std::string& name) {
  std::lock_guard guard(*mutex_);
  if (throws_ == Throw::foreign) {
    throw 42;
  }
  if (throws_ == Throw::standard) {
    throw std::runtime_error("claim exploded");
  }
  if (!failure_.empty()) {
    return platform::InstanceClaim::failure(failure_);
  }
  if (held_->contains(name)) {
    return platform::InstanceClaim::taken();
  }
  held_->insert(name);
  // The name is in the set before the marker exists, and destroying the marker takes it out again.
  // A second claim in between is answered with taken().
  return platform::InstanceClaim::held(std::make_unique<Marker>(held_, mutex_, name));
}

// An empty error returns claim() to its normal bookkeeping.
void FakeSingleInstance::fail_with(std::string error) {
  failure_ = std::move(error);
}

void FakeSingleInstance::throw_on_claim(Throw what) {
  throws_ = what;
}

bool FakeSingleInstance::held(const std::string& name) const {
  std::lock_guard guard(*mutex_);
  return held_->contains(name);
}

// For the account "kid", "abc" becomes "FAKE[kid]cba". The prefix binds the blob to the account,
// and the reversal makes a blob that was never unprotected easy to notice.
Result<std::string> FakeSecretProtector::protect(std::string_view clear_bytes) {
  if (!available_) {
    return Result<std::string>::failure("protection is not available");
  }
  std::string reversed(clear_bytes.rbegin(), clear_bytes.rend());
  return Result<std::string>::success("FAKE[" + account_ + "]" + reversed);
}

Result<std::string> FakeSecretProtector::unprotect(std::string_view blob) {
  const std::string prefix = "FAKE[" + account_ + "]";
  // One error covers a switched-off protector, another account's blob and data that was never
  // protected. The prefix check also ensures there are enough characters to remove below.
  if (!available_ || !blob.starts_with(prefix)) {
    return Result<std::string>::failure("the data is not protected for this account");
  }
  blob.remove_prefix(prefix.size());
  return Result<std::string>::success(std::string(blob.rbegin(), blob.rend()));
}

Result<void> FakeNotifier::show(const std::string& title, const std::string& message,
                                int display_seconds) {
  std::lock_guard guard(mutex_);
  // A failed notification is not recorded, unlike the failed connections and starts of the fakes
  // below.
  if (!failure_.empty()) {
    return Result<void>::failure(failure_);
  }
  if (shown_.size() < kMaxRecorded) {
    shown_.push_back({title, message, display_seconds});
  }
  return Result<void>::success();
}

void FakeNotifier::fail_with(std::string error) {
  std::lock_guard guard(mutex_);
  failure_ = std::move(error);
}

std::vector<FakeNotifier::Shown> FakeNotifier::shown() const {
  std::lock_guard guard(mutex_);
  return shown_;
}

namespace {

// Key names in the registry ignore case, and so does the fake.
char drive_key(char letter) {
  // 'd' and 'D' both give 'D'; characters outside a to z pass through unchanged.
  return letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
}

// Appends until the limit and then drops the new item, so the first ones stay. It does no locking:
// callers hold the mutex that guards the list.
template <class Item>
void keep(std::vector<Item>& items, Item item) {
  if (items.size() < kMaxRecorded) {
    items.push_back(std::move(item));
  }
}

}  // namespace

Result<std::string> FakeNetworkShares::mapped_drive_remote_path(char letter) {
  std::lock_guard guard(mutex_);
  const auto found = drives_.find(drive_key(letter));
  // A missing entry and one set by fail_drive() both end in a failure, but only the second carries
  // the test's own error text.
  if (found == drives_.end()) {
    return Result<std::string>::failure(std::string("no mapped drive ") + letter + ":");
  }
  return found->second;
}

Result<void> FakeNetworkShares::connect(const std::string& unc,
                                        const std::optional<platform::ShareLogin>& login) {
  std::lock_guard guard(mutex_);
  // Recorded before the failure check, so a test can see what was tried. with_login tells a
  // connection without a login from one whose user name is empty, as both store "".
  keep(connections_, Connection{unc, login.has_value(), login ? login->username : "",
                                login ? login->password : ""});
  if (!connection_failure_.empty()) {
    return Result<void>::failure(connection_failure_);
  }
  return Result<void>::success();
}

void FakeNetworkShares::map_drive(char letter, std::string remote_path) {
  std::lock_guard guard(mutex_);
  drives_.insert_or_assign(drive_key(letter), Result<std::string>::success(std::move(remote_path)));
}

void FakeNetworkShares::fail_drive(char letter, std::string error) {
  std::lock_guard guard(mutex_);
  drives_.insert_or_assign(drive_key(letter), Result<std::string>::failure(std::move(error)));
}

void FakeNetworkShares::fail_connections_with(std::string error) {
  std::lock_guard guard(mutex_);
  connection_failure_ = std::move(error);
}

std::vector<FakeNetworkShares::Connection> FakeNetworkShares::connections() const {
  std::lock_guard guard(mutex_);
  return connections_;
}

Result<void> FakeLauncher::start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments) {
  std::lock_guard guard(mutex_);
  // Noted before the outcome is decided. The two kinds of start keep separate lists and separate
  // failures, so a test can let one fail and the other succeed.
  keep(detached_, Detached{program, arguments});
  if (!detached_failure_.empty()) {
    return Result<void>::failure(detached_failure_);
  }
  return Result<void>::success();
}

Result<void> FakeLauncher::start_elevated(const std::filesystem::path& installer,
                                          const std::filesystem::path& elevator) {
  std::lock_guard guard(mutex_);
  keep(elevated_, Elevated{installer, elevator});
  if (!elevated_failure_.empty()) {
    return Result<void>::failure(elevated_failure_);
  }
  return Result<void>::success();
}

// The code is stored before the throw, so exits() shows it wherever the exception is caught.
void FakeLauncher::exit_now(int code) {
  {
    std::lock_guard guard(mutex_);
    keep(exits_, code);
  }
  throw ProcessExitRequested{code};
}

void FakeLauncher::fail_detached_with(std::string error) {
  std::lock_guard guard(mutex_);
  detached_failure_ = std::move(error);
}

void FakeLauncher::fail_elevated_with(std::string error) {
  std::lock_guard guard(mutex_);
  elevated_failure_ = std::move(error);
}

std::vector<FakeLauncher::Detached> FakeLauncher::detached() const {
  std::lock_guard guard(mutex_);
  return detached_;
}

std::vector<FakeLauncher::Elevated> FakeLauncher::elevated() const {
  std::lock_guard guard(mutex_);
  return elevated_;
}

std::vector<int> FakeLauncher::exits() const {
  std::lock_guard guard(mutex_);
  return exits_;
}

// The wmic arguments here must stay equal to those scripted in the FakePlatform constructor, since
// answer_call() matches the whole command line.
std::vector<platform::HardwareIdMethod> windows_hardware_id_methods() {
  using Form = platform::HardwareIdMethod::Form;
  return {
      {Form::wmic_table, "wmic", {"csproduct", "get", "uuid"}, {}},
      {Form::powershell_value,
       "powershell",
       {"-NoProfile", "-Command", "(Get-CimInstance Win32_ComputerSystemProduct).UUID"},
       {}},
  };
}

// PowerShell has no answer here, so it fails until a test gives one. To change the wmic result, a
// test must call answer_call() with these same arguments: answer("wmic") and fail("wmic") are
// looked up second and would have no effect on this command.
FakePlatform::FakePlatform() {
  hardware_id.set_methods(windows_hardware_id_methods());
  // A header line, padding and CRLF line ends surround the value. It is FAKE_HARDWARE_ID in upper
  // case, so code that returns that constant has to trim it and lower its case.
  processes.answer_call("wmic", {"csproduct", "get", "uuid"},
                        std::string("UUID                                  \r\n") +
                            "4C4C4544-0042-3510-8052-B4C04F4E4D32  \r\n\r\n");
}

}  // namespace halvenor::testing
