// What only the Linux single-instance markers have: lock files in a folder of the user's own,
// which other programs see locked, and the choice of that folder. The rest is in
// ../single_instance_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/file_modes.h"
#include "platform/linux/linux_platform.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::entries_of;
using halvenor::testing::EnvOverride;
using halvenor::testing::mode_of;
using halvenor::testing::TempDir;
using halvenor::testing::write_file;
using Outcome = InstanceClaim::Outcome;

// Claims instance names through LinuxSingleInstance and checks the lock files from outside, by
// listing the folder and by running the flock program. A claim locks a file called after the name
// with ".lock" added and holds it until the InstanceClaim is destroyed; a failed claim carries an
// error text and no marker. default_instance_directory() chooses the folder: the runtime directory
// if it is usable, otherwise a private "halvenor" folder in the cache, which it creates itself.
TEST(SingleInstanceLinuxTest, MarkersAreLockFilesThatOtherProgramsSeeLocked) {
  TempDir dir;
  LinuxSingleInstance instances(dir.path());
  LinuxProcessRunner runner;
  const std::string file = (dir / "HalvenorAgent.lock").string();
  {
    // held lives until the end of this block, and its destruction releases the lock before the
    // second probe.
    InstanceClaim held = instances.claim("HalvenorAgent");
    ASSERT_EQ(held.outcome, Outcome::acquired) << held.error;
    EXPECT_TRUE(std::filesystem::exists(file));
    // Different names must not block each other, since each has its own file.
    InstanceClaim other = instances.claim("second");
    ASSERT_EQ(other.outcome, Outcome::acquired) << other.error;
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"HalvenorAgent.lock", "second.lock"}));

    // flock runs "true" if it gets the lock and so exits with 0. With -n it does not wait for a
    // held lock but exits with 1 at once.
    auto probe = runner.run("flock", {"-n", file, "true"}, 5);
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(probe.value().exit_code, 1);  // could not lock
  }
  // Released, the file stays behind (see LockFileMarker) but is no longer locked.
  auto probe = runner.run("flock", {"-n", file, "true"}, 5);
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe.value().exit_code, 0);
}

TEST(SingleInstanceLinuxTest, FailsWithTheReasonWhenTheFolderOrTheNameCannotHoldAFile) {
  TempDir dir;
  write_file(dir / "plain", "x");
  struct Case {
    std::filesystem::path directory;
    std::string name;
    std::string error_part;
  };
  // The cases are a folder that does not exist, a path that is a plain file, and a name that would
  // lead out of the folder.
  const Case cases[] = {
      {dir / "missing", "agent", "No such file or directory"},
      {dir / "plain", "agent", "Not a directory"},
      {dir.path(), "../escape", "invalid"},
  };
  for (const Case& c : cases) {
    LinuxSingleInstance instances(c.directory);
    InstanceClaim claim = instances.claim(c.name);
    EXPECT_EQ(claim.outcome, Outcome::failed) << c.directory << " " << c.name;
    EXPECT_EQ(claim.marker, nullptr);
    EXPECT_NE(claim.error.find(c.error_part), std::string::npos) << claim.error;
  }
  // Failed claims leave nothing behind; in particular the folder "missing" was not created.
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"plain"});
}

TEST(SingleInstanceLinuxTest, DefaultLocationPrefersTheRuntimeDirectory) {
  TempDir runtime;
  TempDir home;
  write_file(runtime / "plain", "x");
  EnvOverride home_dir("HOME", home.path().string());
  // Unset, so that the fallback is .cache under the temporary HOME and not a cache folder set by
  // the user.
  EnvOverride cache_home("XDG_CACHE_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> runtime_dir;
    bool uses_runtime_dir;
  };
  // The runtime directory must be set, not empty, and an existing directory. A missing path or a
  // plain file leads to the cache folder instead.
  const Case cases[] = {
      {runtime.path().string(), true},
      {std::nullopt, false},
      {"", false},
      {(runtime / "missing").string(), false},
      {(runtime / "plain").string(), false},
  };
  for (const Case& c : cases) {
    EnvOverride runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
    const std::filesystem::path directory = default_instance_directory();
    if (c.uses_runtime_dir) {
      // The runtime directory is used as it is, while the cache fallback adds a "halvenor" folder
      // of its own.
      EXPECT_EQ(directory, runtime.path());
    } else {
      EXPECT_EQ(directory, home / ".cache" / "halvenor") << c.runtime_dir.value_or("(unset)");
    }
  }
}

TEST(SingleInstanceLinuxTest, WithoutARuntimeDirectoryTheMarkerLivesInAPrivateCacheFolder) {
  TempDir home;
  TempDir elsewhere;
  EnvOverride runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
  EnvOverride home_dir("HOME", home.path().string());
  struct Case {
    const char* name;
    std::optional<std::string> cache_home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"HomeCache", std::nullopt, home / ".cache" / "halvenor"},
      {"ConfiguredCache", (elsewhere / "cache").string(), elsewhere / "cache" / "halvenor"},
      // A relative XDG_CACHE_HOME means nothing and is ignored.
      {"RelativeCacheIgnored", "relative/cache", home / ".cache" / "halvenor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride cache_home("XDG_CACHE_HOME", c.cache_home);
    // The first and third cases expect the same folder. Without this removal the third would find
    // the one already made and would not show that it gets created.
    std::filesystem::remove_all(c.expected);
    const std::filesystem::path directory = default_instance_directory();
    EXPECT_EQ(directory, c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    // Only the owner may enter, so other users cannot create or hold the lock file.
    EXPECT_EQ(mode_of(directory), 0700u);

    // A folder of ours that others may write to is made private again.
    ::chmod(directory.c_str(), 0777);
    // The second call finds the folder already there, and has to tighten its mode from 0777 to
    // 0700 as well as return the path.
    EXPECT_EQ(default_instance_directory(), c.expected);
    EXPECT_EQ(mode_of(directory), 0700u);

    // Shows that the chosen folder really can hold a marker, not just that its path is right.
    LinuxSingleInstance instances(directory);
    InstanceClaim claim = instances.claim("HalvenorAgentMutex");
    EXPECT_EQ(claim.outcome, Outcome::acquired) << claim.error;
    EXPECT_TRUE(std::filesystem::exists(directory / "HalvenorAgentMutex.lock"));
  }
}

}  // namespace
}  // namespace halvenor::platform
