// What the platform suites need to know about the system they run on. The tests at the top of
// tests/platform say once what both systems do; where one case has a different answer on each
// system (an error text, a file name, where a clock is read), they ask here, and
// linux/this_system.cpp and windows/this_system.cpp answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/secret_protector.h"
#include "platform/single_instance.h"

namespace halvenor::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// --- The system's implementations --------------------------------------------------------------

std::unique_ptr<platform::ProcessRunner> system_process_runner();
// The markers live in `folder` where the system keeps them as files (Linux); Windows keeps them
// in the session's namespace and ignores the folder.
std::unique_ptr<platform::SingleInstance> system_single_instance(
    const std::filesystem::path& folder);
// The key lives in `folder` where the system keeps it in a file (Linux); Windows' DPAPI keeps
// it with the account and ignores the folder.
std::unique_ptr<platform::SecretProtector> system_secret_protector(
    const std::filesystem::path& folder);

// --- Paths and names ---------------------------------------------------------------------------

// A path as the platform layer writes it into its texts (UTF-8).
std::string utf8_path(const std::filesystem::path& path);
// The file name of a program called `stem` ("stem.exe" on Windows).
std::string program_file_name(const std::string& stem);
// tests/platform/helpers/test_child.cpp as this build made it.
std::filesystem::path test_child_program();
// tests/platform/helpers/launch_child.cpp as this build made it.
std::filesystem::path launch_child_program();
// How the process runner's failures name `program`: "'{program}'", on Windows followed by the
// file a name without a folder stands for.
std::string named_in_errors(const std::string& program);
// This process's id, as the system counts them.
std::string own_process_id();
// The most memory this process has held in RAM so far (Linux VmHWM, Windows' peak working
// set), in bytes; nothing when the system does not say.
std::optional<std::size_t> peak_memory_bytes();

// A name that no other test program running at the same time uses, for markers that a whole
// session shares.
inline std::string unique_name(const std::string& stem) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return stem + "-" + own_process_id() + "-" +
         (test != nullptr ? std::string(test->name()) : std::string());
}

// --- How the system refuses --------------------------------------------------------------------

enum class Refusal {
  missing_file,       // the file is not there (its folder is)
  missing_folder,     // a folder on the way is not there
  file_in_the_way,    // a file stands where the path needs a folder
  replace_a_folder,   // a folder stands where a file is to be written
  read_a_folder,      // a folder is opened to be read as a file
  run_not_a_program,  // a file that is no program (nor allowed to run) is started
  run_a_folder,       // a folder is started as a program
};

// The texts the system gives for it; where it has several answers for the case, any of them.
std::vector<std::string> reasons_for(Refusal refusal);

// --- Processes ---------------------------------------------------------------------------------

// How many processes run the program file at `program` at this moment; -1 when that cannot be
// told.
int running_copies_of(const std::filesystem::path& program);
// The descriptors (Linux) or handles (Windows) this process holds open.
std::size_t open_handle_count();
// Fails the running test when a child process of this one is left: one that was never waited
// for (a zombie, on Linux) or one still running (Windows keeps no zombies).
void expect_children_collected();

// A process whose id a child wrote into a file, ended when the object goes: for what a test
// leaves running on purpose.
class ProcessById {
 public:
  explicit ProcessById(const std::filesystem::path& id_file);
  ~ProcessById();
  ProcessById(const ProcessById&) = delete;
  ProcessById& operator=(const ProcessById&) = delete;

  bool running() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- File times --------------------------------------------------------------------------------

// A file's last access and last modification, in nanoseconds since 1970 (Windows keeps them in
// steps of 100).
struct FileTimes {
  std::int64_t access = 0;
  std::int64_t modification = 0;
  bool operator==(const FileTimes&) const = default;
};
// Read and set through the system's own calls, not through the platform layer.
FileTimes file_times(const std::filesystem::path& file);
void set_file_times(const std::filesystem::path& file, FileTimes times);

// --- Environment, clock and threads ------------------------------------------------------------

// The variable the home directory comes from when it is set: HOME, USERPROFILE.
const char* home_variable();
// The account's own home, asked of the system some other way than the platform layer does.
std::filesystem::path account_home();
// The file of this very program, asked of the system some other way than the platform layer
// does.
std::filesystem::path this_program_file();
// The system's count of seconds that goes on while the machine sleeps: CLOCK_BOOTTIME,
// GetTickCount64.
double sleep_counting_seconds();
// The name the system keeps for the calling thread; nothing where it keeps none.
std::optional<std::string> current_thread_name();

}  // namespace halvenor::testing
