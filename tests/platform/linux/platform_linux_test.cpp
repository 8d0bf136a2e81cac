// The Linux platform layer against the real system: real files, real child processes, real locks.

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::join_within;

using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::write_file;
using namespace std::string_literals;

// Checks secret protection, hardware id lookup, workstation locking, environment reading, the
// clocks and the assembled platform. File tests work inside a TempDir and inspect the result
// through small helpers that list a directory, read a mode or write a script. Environment
// variables, the umask and the time zone belong to the whole process, so tests change them through
// scoped overrides or put them back by hand before they end. The workstation tests make a
// temporary directory the whole of PATH, fill it with fake helper scripts and compare the log
// those scripts leave with the expected calls.
class UmaskOverride {
 public:
  // umask() sets the new mask and returns the previous one, so a single call both applies the
  // change and saves what to restore.
  explicit UmaskOverride(mode_t mask) : old_(::umask(mask)) {}
  // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
  ~UmaskOverride() { ::umask(old_); }
  // A copy would restore the mask a second time, possibly after a later override had set its own.
  UmaskOverride(const UmaskOverride&) = delete;
  UmaskOverride& operator=(const UmaskOverride&) = delete;

 private:
  mode_t old_;
};

// Gives bare file names in a set, because directory_iterator yields entries in no fixed order. It
// skips "." and "..", so an expected set names just the real entries, and it throws if the
// directory is missing.
std::set<std::string> entries_of(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Returns the permission bits together with set-user-id, set-group-id and sticky, so an unexpected
// special bit also fails a comparison. If stat fails, the test is marked failed and the zeroed
// struct gives mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The interpreter is named by its absolute path, so the script still starts when PATH holds
// nothing but the test's directory. The execute bits in 0755 are needed for it to be run as a
// program.
void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// ---------------------------------------------------------------------------------------------
// Secret protector

TEST(SecretProtectorTest, RoundTripsAnyBytes) {
  TempDir dir;
  LinuxSecretProtector protector(dir / "secret.key");
  // The s suffix keeps the embedded zero bytes: "\0\xff\0"s is three bytes long, where a plain
  // literal would end at the first zero and become empty.
  const std::string cases[] = {"密码 pässwörd", "", "\0\xff\0"s, std::string(100000, 'a')};
  for (const std::string& clear : cases) {
    auto blob = protector.protect(clear);
    ASSERT_TRUE(blob.ok()) << blob.error();
    // One version byte, 12 bytes of nonce and a 16-byte tag surround a cipher text as long as the
    // clear text. The empty string therefore gives 29 bytes and the 100000-byte one gives 100029.
    ASSERT_EQ(blob.value().size(), 1 + 12 + clear.size() + 16);
    EXPECT_EQ(blob.value()[0], '\x01');
    // Looks for a 16-byte run of clear text in the blob. Short texts are left out: a few bytes
    // could match by chance, and find() reports an empty string at position 0. The first case is
    // 17 bytes in UTF-8, so it is checked too.
    if (clear.size() > 16) {
      EXPECT_EQ(blob.value().find(clear.substr(0, 16)), std::string::npos);
    }
    auto back = protector.unprotect(blob.value());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), clear);
  }
}

// Both calls share one key and one text, so only something chosen anew for each call can make the
// blobs differ. A repeated result would reveal that two stored secrets are equal.
TEST(SecretProtectorTest, UsesAFreshNonceEachTime) {
  TempDir dir;
  LinuxSecretProtector protector(dir / "secret.key");
  auto first = protector.protect("same text");
  auto second = protector.protect("same text");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());
}

TEST(SecretProtectorTest, CreatesAPrivateKeyFileOnFirstUse) {
  TempDir dir;
  // With a umask of 0 the system removes no permission bits, so the private modes checked below
  // must come from the protector itself and not from the user's settings.
  UmaskOverride permissive(0);
  const auto key = dir / "data" / "halvenor" / "secret.key";
  LinuxSecretProtector protector(key);
  // Constructing the protector must not touch the disk; the key appears with the first protect().
  ASSERT_FALSE(std::filesystem::exists(key));
  ASSERT_TRUE(protector.protect("x").ok());
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  // Both missing parent directories are created, and each must be closed to other users, not just
  // the innermost one.
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data" / "halvenor"), 0700u);
  // The key must be the sole entry, so a temporary file left over from creating it would fail
  // here.
  EXPECT_EQ(entries_of(key.parent_path()), std::set<std::string>{"secret.key"});

  // Later use keeps the key.
  const std::string key_bytes = read_file(key);
  ASSERT_TRUE(protector.protect("y").ok());
  EXPECT_EQ(read_file(key), key_bytes);
}

TEST(SecretProtectorTest, OnlyTheSameKeyFileUnprotects) {
  TempDir dir;
  LinuxSecretProtector writer(dir / "a.key");
  auto blob = writer.protect("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();

  // A separate object on the same path shows that the key comes from the file and not from the
  // writer's memory.
  LinuxSecretProtector same_key(dir / "a.key");
  auto back = same_key.unprotect(blob.value());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), "secret");

  LinuxSecretProtector other_key(dir / "b.key");
  // Creates b.key first. Without it the next check would fail for want of a key file and say
  // nothing about a wrong key.
  ASSERT_TRUE(other_key.protect("creates b.key").ok());
  EXPECT_FALSE(other_key.unprotect(blob.value()).ok());

  LinuxSecretProtector no_key(dir / "missing.key");
  auto missing = no_key.unprotect(blob.value());
  ASSERT_FALSE(missing.ok());
  // The error has to name the missing path, so that a user can tell which file is needed.
  EXPECT_NE(missing.error().find((dir / "missing.key").string()), std::string::npos);
  // Unprotecting must not create a key: a fresh one could not open the existing blob.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.key"));
}

TEST(SecretProtectorTest, RejectsAnyAlteredByte) {
  TempDir dir;
  LinuxSecretProtector protector(dir / "secret.key");
  auto blob = protector.protect("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();
  // "secret" gives a blob of 1 + 12 + 6 + 16 = 35 bytes, so the loop reaches the version, the
  // nonce, the cipher text and the tag in turn.
  for (std::size_t i = 0; i < blob.value().size(); ++i) {
    std::string altered = blob.value();
    // Flipping the lowest bit guarantees a changed byte whatever its value was; the version byte,
    // for example, goes from 1 to 0.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_FALSE(protector.unprotect(altered).ok()) << "byte " << i;
  }
}

TEST(SecretProtectorTest, RejectsTruncatedOrForeignBlobs) {
  TempDir dir;
  LinuxSecretProtector protector(dir / "secret.key");
  auto blob = protector.protect("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();
  const std::string& b = blob.value();
  std::string version_two = b;
  version_two[0] = '\x02';
  std::string version_zero = b;
  version_zero[0] = '\x00';
  // The shortest possible blob is 29 bytes, for an empty text, so 28 is just too short to hold the
  // fixed parts. Here the full blob has 35 bytes: the 34-byte and 36-byte cases have room for
  // those parts but must still fail.
  const std::string cases[] = {
      "",          b.substr(0, 1), b.substr(0, 28), b.substr(0, b.size() - 1),
      version_two, version_zero,   b + "x",
  };
  for (const std::string& bad : cases) {
    EXPECT_FALSE(protector.unprotect(bad).ok()) << "size " << bad.size();
  }
}

TEST(SecretProtectorTest, RefusesAKeyFileOfTheWrongSizeAndKeepsIt) {
  // An empty file, then one byte below and one byte above the 32 bytes a key has.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    TempDir dir;
    const auto key = dir / "secret.key";
    const std::string content(size, 'k');
    write_file(key, content);
    LinuxSecretProtector protector(key);
    EXPECT_FALSE(protector.protect("x").ok()) << size;
    // Forty bytes of 1 carry the accepted version byte and exceed the 29-byte minimum, so the
    // blob's version and length give no reason for the refusal.
    EXPECT_FALSE(protector.unprotect(std::string(40, '\x01')).ok()) << size;
    // The damaged file must stay as it was, since replacing it would end the chance of repairing
    // it and reading older blobs.
    EXPECT_EQ(read_file(key), content);
  }
}

TEST(SecretProtectorTest, ProtectorsRacingToCreateTheKeyAgreeOnIt) {
  TempDir dir;
  const auto key = dir / "new" / "secret.key";
  constexpr int thread_count = 8;
  // One slot per thread, sized before the threads start. Each thread writes its own element and
  // the vector never grows, so no lock is needed.
  std::vector<std::optional<std::string>> blobs(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      LinuxSecretProtector protector(key);
      auto blob = protector.protect("from " + std::to_string(t));
      // A failure just leaves the slot empty; the main thread reports it after the join.
      if (blob.ok()) {
        blobs[t] = blob.value();
      }
    });
  }
  join_within(threads, "the protecting threads");
  // A single reader opens the eight blobs. Had two threads ended up with different keys, at least
  // one blob would fail to open here.
  LinuxSecretProtector reader(key);
  for (int t = 0; t < thread_count; ++t) {
    ASSERT_TRUE(blobs[t].has_value()) << t;
    auto back = reader.unprotect(*blobs[t]);
    ASSERT_TRUE(back.ok()) << t << ": " << back.error();
    EXPECT_EQ(back.value(), "from " + std::to_string(t));
  }
  EXPECT_EQ(entries_of(key.parent_path()), std::set<std::string>{"secret.key"});
}

TEST(SecretProtectorTest, DefaultKeyPathFollowsXdgDataHome) {
  EnvOverride home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> data_home;
    std::filesystem::path expected;
  };
  // Only an absolute XDG_DATA_HOME counts. Unset, empty and relative values fall back to
  // .local/share under HOME, so the key's place does not depend on the current directory.
  const Case cases[] = {
      {"/data/elsewhere", "/data/elsewhere/halvenor/secret.key"},
      {std::nullopt, "/home/someone/.local/share/halvenor/secret.key"},
      {"", "/home/someone/.local/share/halvenor/secret.key"},
      {"relative/data", "/home/someone/.local/share/halvenor/secret.key"},
  };
  for (const Case& c : cases) {
    EnvOverride data_home("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(default_secret_key_path(), c.expected) << c.data_home.value_or("(unset)");
  }
}

// ---------------------------------------------------------------------------------------------
// Hardware id source

TEST(HardwareIdSourceTest, OffersTheProductUuidThenTheMachineId) {
  using Form = HardwareIdMethod::Form;
  const LinuxHardwareIdSource defaults;
  const LinuxHardwareIdSource custom("/x/uuid", "/y/machine-id");
  struct Case {
    const LinuxHardwareIdSource* source;
    std::filesystem::path uuid_file;
    std::filesystem::path machine_id_file;
  };
  const Case cases[] = {
      {&defaults, "/sys/class/dmi/id/product_uuid", "/etc/machine-id"},
      {&custom, "/x/uuid", "/y/machine-id"},
  };
  for (const Case& c : cases) {
    // The order matters as well as the content: the product UUID is offered first and the machine
    // id second.
    auto methods = c.source->methods();
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[0].form, Form::uuid_file);
    EXPECT_EQ(methods[0].file, c.uuid_file);
    EXPECT_EQ(methods[1].form, Form::machine_id_file);
    EXPECT_EQ(methods[1].file, c.machine_id_file);
    for (const auto& method : methods) {
      // Both methods read a file, so they must name no program to run.
      EXPECT_TRUE(method.program.empty());
      EXPECT_TRUE(method.arguments.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Workstation, with fake helper programs as the only things on PATH

class WorkstationTest : public ::testing::Test {
 protected:
  // PATH is set from dir_, so dir_ has to be declared before path_. DISPLAY starts unset, which
  // keeps the tests away from the desktop of whoever runs them.
  WorkstationTest() : path_("PATH", dir_.path().string()), display_("DISPLAY", std::nullopt) {}

  // A fake helper that records "name arguments" in the shared log, then runs the body.
  void fake(const std::string& name, const std::string& body) {
    // The log line is written before the body runs, because a body such as "exit 1" ends the
    // script. $* joins the arguments with spaces, so lock-session is logged as "loginctl
    // lock-session".
    write_script(dir_ / name, "echo \"" + name + " $*\" >> '" + log_path().string() + "'\n" + body);
  }
  std::filesystem::path log_path() const { return dir_ / "calls.log"; }
  // A missing log means that no helper ran, and is reported as an empty string.
  std::string calls() const {
    return std::filesystem::exists(log_path()) ? read_file(log_path()) : "";
  }

  TempDir dir_;
  EnvOverride path_;
  EnvOverride display_;
  LinuxProcessRunner runner_;
  // Takes runner_, which must therefore be declared above it.
  LinuxWorkstation workstation_{runner_};
};

// The screen saver is tried only when loginctl is missing or exits with an error. The log proves
// it: in the first case loginctl succeeds and xdg-screensaver is never called, although it is
// installed.
TEST_F(WorkstationTest, LockUsesLogindThenTheScreenSaver) {
  struct Case {
    std::optional<std::string> loginctl;  // script body; nullopt: not installed
    std::optional<std::string> screensaver;
    bool locked;
    std::string calls;
  };
  const Case cases[] = {
      {"exit 0", "exit 0", true, "loginctl lock-session\n"},
      {"exit 1", "exit 0", true, "loginctl lock-session\nxdg-screensaver lock\n"},
      {std::nullopt, "exit 0", true, "xdg-screensaver lock\n"},
      {"exit 1", "exit 4", false, "loginctl lock-session\nxdg-screensaver lock\n"},
      {std::nullopt, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    // Scripts and log from the previous case are cleared, so that nullopt really means not
    // installed. remove() accepts a file that is not there.
    std::filesystem::remove(dir_ / "loginctl");
    std::filesystem::remove(dir_ / "xdg-screensaver");
    std::filesystem::remove(log_path());
    if (c.loginctl) {
      fake("loginctl", *c.loginctl);
    }
    if (c.screensaver) {
      fake("xdg-screensaver", *c.screensaver);
    }
    EXPECT_EQ(workstation_.lock(), c.locked) << c.calls;
    EXPECT_EQ(calls(), c.calls);
  }
}

// Locked means exit code 0 and an output of exactly "yes" once surrounding blanks are trimmed: "
// yes \n" counts, while "yesterday" and a "yes" with exit code 1 do not. An unset or empty session
// id is replaced by "auto".
TEST_F(WorkstationTest, ReportsTheLockScreenWhileLogindSaysLocked) {
  struct Case {
    std::optional<std::string> session_id;
    std::string output;
    int exit_code;
    std::string expected_class;
    std::string expected_session;
  };
  const Case cases[] = {
      {"7", "yes\n", 0, "LockScreen", "7"},
      {std::nullopt, "yes\n", 0, "LockScreen", "auto"},
      {"", "  yes \n", 0, "LockScreen", "auto"},
      {"c2", "no\n", 0, "", "c2"},
      {"7", "", 0, "", "7"},
      {"7", "yes\n", 1, "", "7"},
      {"7", "yesterday\n", 0, "", "7"},
      // An id that looks like an option stays the session id: it comes after "--".
      {"--host=elsewhere", "yes\n", 0, "LockScreen", "--host=elsewhere"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log_path());
    fake("loginctl", "printf '" + c.output + "'\nexit " + std::to_string(c.exit_code));
    EnvOverride session("XDG_SESSION_ID", c.session_id);
    EXPECT_EQ(workstation_.foreground_window_class(), c.expected_class) << c.output;
    // The log must hold this one call and nothing more, which also pins the place of "--" before
    // the session id.
    EXPECT_EQ(calls(),
              "loginctl show-session -p LockedHint --value -- " + c.expected_session + "\n");
  }
}

TEST_F(WorkstationTest, GivesNothingWithoutAUsableDisplay) {
  const std::optional<std::string> displays[] = {std::nullopt, ":9999", "not a display"};
  for (const auto& display : displays) {
    EnvOverride set_display("DISPLAY", display);
    // Without loginctl on PATH the lock state is unknown, so X11 is asked.
    EXPECT_EQ(workstation_.foreground_window_class(), "") << display.value_or("(unset)");
  }
}

// ---------------------------------------------------------------------------------------------
// Environment and clock

TEST(EnvironmentTest, GetEnvTellsUnsetFromEmpty) {
  {
    EnvOverride unset("HALVENOR_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(get_env("HALVENOR_TEST_VARIABLE"), std::nullopt);
  }
  // An empty value must come back as an empty string, not as nullopt, which is kept for a variable
  // that is not set.
  for (const std::string value : {"", "värde with spaces"}) {
    EnvOverride set("HALVENOR_TEST_VARIABLE", value);
    EXPECT_EQ(get_env("HALVENOR_TEST_VARIABLE"), std::optional<std::string>(value));
  }
}

TEST(EnvironmentTest, HomeDirectoryPrefersHome) {
  {
    EnvOverride home("HOME", "/somewhere/else");
    EXPECT_EQ(home_directory(), "/somewhere/else");
  }
  // The expected fallback is the home directory in the password database entry of the user running
  // the test.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Unset and empty HOME are treated alike, unlike in get_env().
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvOverride home("HOME", value);
    EXPECT_EQ(home_directory(), entry->pw_dir);
  }
}

TEST(EnvironmentTest, ExecutablePathIsThisTestProgram) {
  const std::filesystem::path path = executable_path();
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  // Only the file name is compared, because the directory depends on where the program was built.
  EXPECT_EQ(path.filename(), program_invocation_short_name);
}

TEST(ClockTest, LocalCalendarTimeFollowsTheTimeZone) {
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> old_tz;
  if (const char* tz = std::getenv("TZ")) {
    old_tz = tz;
  }
  struct Case {
    const char* tz;
    int year, month, day, hour, minute, second, weekday;
  };
  // The moment is 22:13:20 UTC on Tuesday, 14 November 2023. POSIX zone strings count westward, so
  // "XYZ-2" is two hours ahead of UTC and reaches 00:13:20 on Wednesday, while "ABC+5:30" is
  // behind it and gives 16:43:20.
  const Case cases[] = {
      {"UTC0", 2023, 11, 14, 22, 13, 20, 2},
      {"XYZ-2", 2023, 11, 15, 0, 13, 20, 3},
      {"ABC+5:30", 2023, 11, 14, 16, 43, 20, 2},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    std::tm local = local_calendar_time(1700000000);
    // tm_year counts from 1900 and tm_mon from 0, hence the added 1900 and 1. These checks are
    // EXPECTs, which do not return, so the time zone below is restored even after a mismatch.
    EXPECT_EQ(local.tm_year + 1900, c.year) << c.tz;
    EXPECT_EQ(local.tm_mon + 1, c.month) << c.tz;
    EXPECT_EQ(local.tm_mday, c.day) << c.tz;
    EXPECT_EQ(local.tm_hour, c.hour) << c.tz;
    EXPECT_EQ(local.tm_min, c.minute) << c.tz;
    EXPECT_EQ(local.tm_sec, c.second) << c.tz;
    EXPECT_EQ(local.tm_wday, c.weekday) << c.tz;
  }
  // A TZ that was unset must be unset again, since an empty TZ means something else: UTC rather
  // than the system's zone.
  if (old_tz) {
    ::setenv("TZ", old_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// CLOCK_BOOTTIME, unlike CLOCK_MONOTONIC, includes time spent suspended. Seconds and nanoseconds
// are joined into one number: 12 s and 500000000 ns give 12.5.
double boot_clock_seconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The reading must fall between two direct readings of the boot clock, which needs no tolerance
// for how long the calls take.
TEST(ClockTest, MonotonicSecondsAreTheBootClock) {
  const double before = boot_clock_seconds();
  const double monotonic = SystemClock().monotonic();
  const double after = boot_clock_seconds();
  EXPECT_LE(before, monotonic);
  EXPECT_LE(monotonic, after);
}

TEST(ClockTest, MonotonicSecondsGoOnCountingWhileTheMachineSleeps) {
  // A time namespace whose boot clock runs a day ahead of its monotonic clock looks, from the
  // inside, like a machine that slept through a day: the agent's clock must count that day.
  LinuxProcessRunner runner;
  // --fork is needed because a new time namespace applies to children started afterwards, not to
  // the process that made it.
  const std::vector<std::string> namespaced = {"--time", "--boottime", "86400", "--fork",
                                               HALVENOR_CLOCK_PROBE_PATH};
  // Creating a time namespace needs privileges. The second attempt gains them inside a user
  // namespace where the caller is mapped to root.
  std::vector<std::string> unprivileged = {"--user", "--map-root-user"};
  unprivileged.insert(unprivileged.end(), namespaced.begin(), namespaced.end());
  Result<ProcessOutput> probe = runner.run("unshare", namespaced, 10);
  if (!probe.ok() || probe.value().exit_code != 0) {
    probe = runner.run("unshare", unprivileged, 10);
  }
  // Kernels and containers may forbid both ways, so the test is skipped rather than failed.
  if (!probe.ok() || probe.value().exit_code != 0) {
    GTEST_SKIP() << "no time namespace on this machine: "
                 << (probe.ok() ? probe.value().standard_output : probe.error());
  }
  double agent = 0;
  double monotonic = 0;
  ASSERT_EQ(std::sscanf(probe.value().standard_output.c_str(), "%lf %lf", &agent, &monotonic), 2)
      << probe.value().standard_output;
  // A clock that ignored sleep would give a difference near 0 instead of 86400.
  EXPECT_NEAR(agent - monotonic, 86400.0, 60.0) << probe.value().standard_output;
}

// ---------------------------------------------------------------------------------------------
// The assembled native platform

TEST(NativePlatformTest, WiresTheLinuxServicesToTheUsersDirectories) {
  TempDir runtime;
  TempDir data;
  // Both overrides come before the platform is made, so the lock file and the key land in the
  // temporary directories and not in the user's own.
  EnvOverride runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  EnvOverride data_home("XDG_DATA_HOME", data.path().string());
  auto native = make_native_platform();
  // Refers into native, which must stay alive as long as services is used.
  Platform& services = native->services();

  InstanceClaim claim = services.single_instance.claim("HalvenorAgent");
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::acquired) << claim.error;
  EXPECT_TRUE(std::filesystem::exists(runtime / "HalvenorAgent.lock"));

  auto blob = services.secrets.protect("x");
  ASSERT_TRUE(blob.ok()) << blob.error();
  EXPECT_TRUE(std::filesystem::exists(data / "halvenor" / "secret.key"));

  auto echoed = services.processes.run("printf", {"ok"}, 5);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed.value().standard_output, "ok");

  EXPECT_EQ(services.hardware_id.methods().size(), 2u);
  const double before = services.clock.monotonic();
  services.clock.sleep(0.01);
  EXPECT_GT(services.clock.monotonic(), before);
}

}  // namespace
}  // namespace halvenor::platform
