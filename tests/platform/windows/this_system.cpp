// The Windows answers to ../this_system.h.

#include "platform/this_system.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>
#include <userenv.h>

#include <stdexcept>
#include <string>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/temp_dir.h"
#include "support/windows/system_tool_stand_in.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {

namespace fs = std::filesystem;
using platform::Handle;
using platform::win32_error_text;

namespace {

// When the process was started, in 100 ns steps since 1601; 0 when that cannot be read.
ULONGLONG creation_time(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return 0;
  }
  // The cast to 64 bits has to come before the shift: a DWORD is 32 bits wide, and shifting it by
  // 32 is undefined. A high part of 1 and a low part of 5 give 4294967301.
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Calls `visit` with every process running now; false when the system would not list them.
template <class Visit>
bool for_each_process(Visit visit) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // CreateToolhelp32Snapshot reports failure as INVALID_HANDLE_VALUE and not as null, so this test
  // relies on Handle counting that value as empty.
  if (!snapshot) {
    return false;
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW refuses an entry whose dwSize is not set. The loop would then visit nothing
  // and the function would still return true.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    visit(entry);
  }
  return true;
}

}  // namespace

std::unique_ptr<platform::ProcessRunner> system_process_runner() {
  return std::make_unique<platform::WindowsProcessRunner>();
}

// The folder is not used here: the Windows object is built without one.
std::unique_ptr<platform::SingleInstance> system_single_instance(const fs::path&) {
  return std::make_unique<platform::WindowsSingleInstance>();
}

std::unique_ptr<platform::SecretProtector> system_secret_protector(const fs::path&) {
  return std::make_unique<platform::WindowsSecretProtector>();
}

std::string utf8_path(const fs::path& path) {
  return platform::to_utf8(path.native());
}

std::string program_file_name(const std::string& stem) {
  return stem + ".exe";
}

fs::path test_child_program() {
  return host_program_path(HALVENOR_TEST_CHILD_PATH);
}

fs::path launch_child_program() {
  return host_program_path(HALVENOR_LAUNCH_CHILD_PATH);
}

// Gives the program in quotes, followed by its resolved path in brackets only when
// system_program_path returned something other than the name it was given.
std::string named_in_errors(const std::string& program) {
  const std::string path = platform::system_program_path(program, utf8_path(system_folder()));
  std::string named = "'" + program + "'";
  if (path != program) {
    named += " (" + path + ")";
  }
  return named;
}

std::string own_process_id() {
  return std::to_string(GetCurrentProcessId());
}

// The peak covers the whole life of the process and never falls, so a difference between two
// readings shows only growth beyond the earlier peak.
std::optional<std::size_t> peak_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    return std::nullopt;
  }
  return counters.PeakWorkingSetSize;
}

// Collects the codes the system may answer with and turns them into texts at the end. The expected
// words thus come from win32_error_text and are not spelled out here. Two entries mean that either
// answer is possible.
std::vector<std::string> reasons_for(Refusal refusal) {
  std::vector<DWORD> codes;
  switch (refusal) {
    case Refusal::missing_file:
      codes = {ERROR_FILE_NOT_FOUND};
      break;
    case Refusal::missing_folder:
      // CreateProcessW says either.
      codes = {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND};
      break;
    case Refusal::file_in_the_way:
      codes = {ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY};
      break;
    case Refusal::replace_a_folder:
    case Refusal::read_a_folder:
      codes = {ERROR_ACCESS_DENIED};
      break;
    case Refusal::run_a_folder:
      // Wine's CreateProcessW says the second.
      codes = {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE};
      break;
    case Refusal::run_not_a_program:
      codes = {ERROR_BAD_EXE_FORMAT};
      break;
  }
  std::vector<std::string> reasons;
  for (DWORD code : codes) {
    reasons.push_back(win32_error_text(code));
  }
  return reasons;
}

// Compares file names only, without regard to case, because a snapshot entry carries no folder: a
// program of the same name started from elsewhere counts too. -1 means that the processes could
// not be listed, which is different from 0 copies.
int running_copies_of(const fs::path& program) {
  const std::wstring image = program.filename().native();
  int count = 0;
  const bool listed = for_each_process([&](const PROCESSENTRY32W& entry) {
    if (_wcsicmp(entry.szExeFile, image.c_str()) == 0) {
      ++count;
    }
  });
  return listed ? count : -1;
}

std::size_t open_handle_count() {
  DWORD count = 0;
  // EXPECT_TRUE notes the failure in the running test and goes on, so the caller then gets 0.
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count))
      << win32_error_text(GetLastError());
  return count;
}

void expect_children_collected() {
  // A process names its parent by id only, and ids come back into use: a process that some
  // earlier holder of this process's id started is older than this one and not its child.
  const DWORD self = GetCurrentProcessId();
  const ULONGLONG started = creation_time(GetCurrentProcess());
  std::string left;
  const bool listed = for_each_process([&](const PROCESSENTRY32W& entry) {
    if (entry.th32ParentProcessID != self || entry.th32ProcessID == self) {
      return;
    }
    const Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    // A zero wait only asks for the state: WAIT_TIMEOUT means still running, while an ended
    // process is signalled even if its entry is still listed. A process that cannot be opened is
    // passed over, and one whose start time cannot be read gives 0 and so counts as older than
    // this one.
    if (process && creation_time(process.get()) >= started &&
        WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      left += ' ';
      left += platform::to_utf8(entry.szExeFile);
      left += " (" + std::to_string(entry.th32ProcessID) + ")";
    }
  });
  EXPECT_TRUE(listed) << win32_error_text(GetLastError());
  EXPECT_EQ(left, "") << "child processes still running";
}

// Defined here so that the Windows handle stays out of the class declaration. The constructor and
// destructor must come after it, since unique_ptr needs the complete type.
struct ProcessById::State {
  Handle process;
};

// The open handle keeps the process id from being given to another process, so later calls surely
// mean the same one. If the process cannot be opened the handle stays empty: running() is then
// false and the destructor does nothing. A file that does not begin with a number makes stoul
// throw.
ProcessById::ProcessById(const fs::path& id_file) : state_(std::make_unique<State>()) {
  state_->process.reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                    static_cast<DWORD>(std::stoul(read_file(id_file)))));
}

// Ends the process if it is still there, so that a failed test leaves none behind.
ProcessById::~ProcessById() {
  if (state_->process) {
    TerminateProcess(state_->process.get(), 1);
  }
}

bool ProcessById::running() const {
  return state_->process && WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT;
}

const char* home_variable() {
  return "USERPROFILE";
}

fs::path account_home() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  // From here the token is closed on both ways out.
  Handle held(token);
  wchar_t folder[MAX_PATH * 4] = {};
  // In: the room in characters, 1040 with MAX_PATH at 260. A longer path makes the call fail, and
  // the result is an empty path.
  DWORD size = MAX_PATH * 4;
  if (!GetUserProfileDirectoryW(held.get(), folder, &size)) {
    return {};
  }
  return fs::path(folder);
}

fs::path this_program_file() {
  wchar_t module[MAX_PATH * 4] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  // The length leaves out the closing null; on failure it is 0 and the path is empty.
  return fs::path(std::wstring(module, length));
}

// GetTickCount64 counts milliseconds since the system started, time spent asleep included: 12345
// becomes 12.345.
double sleep_counting_seconds() {
  return static_cast<double>(GetTickCount64()) / 1000.0;
}

std::optional<std::string> current_thread_name() {
  // GetThreadDescription exists from Windows 10 1607 on.
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time so that the program also loads where the function is missing. The step
  // through void (*)() keeps compilers from warning about a cast between unlike function types.
  const auto get_description =
      reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) {
    return std::nullopt;
  }
  PWSTR description = nullptr;
  if (FAILED(get_description(GetCurrentThread(), &description)) || description == nullptr) {
    return std::nullopt;
  }
  const std::string name = platform::to_utf8(description);
  // The system allocated the text, so the caller frees it, and only after to_utf8 has made its own
  // string.
  LocalFree(description);
  return name;
}

namespace {

// FILETIME counts 100 ns steps since 1601.
constexpr std::int64_t kFileTimeOf1970 = 116'444'736'000'000'000;

std::int64_t nanoseconds_of(const FILETIME& time) {
  const auto steps = static_cast<std::int64_t>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                                               time.dwLowDateTime);
  // One step after the start of 1970 gives 100; times before 1970 come out negative.
  return (steps - kFileTimeOf1970) * 100;
}

FILETIME file_time_of(std::int64_t nanoseconds) {
  // Whole steps only: 250 ns become 2 steps and read back as 200, so times that must survive a
  // round trip have to be multiples of 100.
  const auto steps = static_cast<ULONGLONG>(nanoseconds / 100 + kFileTimeOf1970);
  return {static_cast<DWORD>(steps & 0xFFFFFFFFu), static_cast<DWORD>(steps >> 32)};
}

Handle open_for_times(const fs::path& file, DWORD access) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder as well as a file. Sharing
  // everything lets the open succeed beside other handles that are in use, as far as those share
  // in turn.
  Handle handle(CreateFileW(file.c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    throw std::runtime_error("cannot open " + utf8_path(file) + ": " +
                             win32_error_text(GetLastError()));
  }
  return handle;
}

}  // namespace

FileTimes file_times(const fs::path& file) {
  const Handle handle = open_for_times(file, FILE_READ_ATTRIBUTES);
  FILETIME access{};
  FILETIME modification{};
  if (!GetFileTime(handle.get(), nullptr, &access, &modification)) {
    throw std::runtime_error("cannot read the times of " + utf8_path(file) + ": " +
                             win32_error_text(GetLastError()));
  }
  return {nanoseconds_of(access), nanoseconds_of(modification)};
}

void set_file_times(const fs::path& file, FileTimes times) {
  const Handle handle = open_for_times(file, FILE_WRITE_ATTRIBUTES);
  const FILETIME access = file_time_of(times.access);
  const FILETIME modification = file_time_of(times.modification);
  // The null pointer leaves the creation time as it is.
  if (!SetFileTime(handle.get(), nullptr, &access, &modification)) {
    throw std::runtime_error("cannot set the times of " + utf8_path(file) + ": " +
                             win32_error_text(GetLastError()));
  }
}

}  // namespace halvenor::testing
