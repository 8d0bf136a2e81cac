#pragma once

// The Linux implementations of the platform interfaces, for the native platform and for tests
// that exercise them against the real system.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware_id_source.h"
#include "platform/launcher.h"
#include "platform/network_shares.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/secret_protector.h"
#include "platform/single_instance.h"
#include "platform/workstation.h"

namespace halvenor::platform {

// Offers the DMI product UUID first (it survives a reinstall), then the systemd machine id.
class LinuxHardwareIdSource final : public HardwareIdSource {
 public:
  explicit LinuxHardwareIdSource(
      std::filesystem::path product_uuid_file = "/sys/class/dmi/id/product_uuid",
      std::filesystem::path machine_id_file = "/etc/machine-id");
  std::vector<HardwareIdMethod> methods() const override;

 private:
  std::filesystem::path product_uuid_file_;
  std::filesystem::path machine_id_file_;
};

// Shows notifications through libnotify on the session bus, loading `library` at the first
// show() (not before: it brings GLib and GIO along). Without the library, a bus or a
// notification daemon every show() fails with the reason; nothing throws. Safe to use from
// several threads.
class LinuxNotifier final : public Notifier {
 public:
  explicit LinuxNotifier(std::string library = "libnotify.so.4");
  Result<void> show(const std::string& title, const std::string& message,
                    int display_seconds) override;

 private:
  std::string library_;
};

// Starts programs with posix_spawnp in their own process group, so that a time-out can kill
// whatever they started too. Safe to use from several threads at once.
class LinuxProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                            double timeout_seconds) override;
};

// Linux keeps no registry of mapped drives, and the agent mounts no shares here: both calls fail
// and say so.
class LinuxNetworkShares final : public NetworkShares {
 public:
  Result<std::string> mapped_drive_remote_path(char letter) override;
  Result<void> connect(const std::string& unc, const std::optional<ShareLogin>& login) override;
};

// Starts programs through a double fork: the program runs in a session of its own, with its
// standard streams on /dev/null and no other descriptor of this process, as a child of init (or
// of the nearest subreaper), so that it leaves no zombie here and outlives the agent. Safe to use
// from several threads at once, and in a process with threads: nothing between fork and exec
// allocates or takes a lock.
class LinuxLauncher final : public Launcher {
 public:
  Result<void> start_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments) override;
  Result<void> start_elevated(const std::filesystem::path& installer,
                              const std::filesystem::path& elevator) override;
  [[noreturn]] void exit_now(int code) override;
};

class XConnection;

// Locks through logind (falling back to xdg-screensaver) and reads the active window, the idle
// time and the screen from the X display named by $DISPLAY, over one connection that is opened
// at the first query and kept (opened again when $DISPLAY changes or its server went away; a
// broken connection makes the queries fail, never the process end). Safe to use from several
// threads. Runs its helper programs through the given runner, which must outlive it.
class LinuxWorkstation final : public Workstation {
 public:
  explicit LinuxWorkstation(ProcessRunner& processes);
  ~LinuxWorkstation() override;
  LinuxWorkstation(const LinuxWorkstation&) = delete;
  LinuxWorkstation& operator=(const LinuxWorkstation&) = delete;
  bool lock() override;
  std::string foreground_window_class() override;
  std::uint32_t last_input_tick() override;
  std::uint32_t tick_count() override;
  std::optional<ForegroundWindow> foreground_window() override;
  Size primary_screen_size() override;
  std::optional<std::string> session_client_name() override;

 private:
  // Whether logind reports this session as locked.
  bool session_locked();
  ProcessRunner& processes_;
  std::unique_ptr<XConnection> x_;
};

// The host an X display name points at when the session is shown elsewhere ("10.0.0.5:10.0"
// gives "10.0.0.5", "tcp/otherhost:0" gives "otherhost", "[::1]:0" gives "::1"); "" for a
// display on this machine (":0", "unix:0", "unix/:0", a socket path). A forwarded "localhost:10"
// counts as remote: ssh puts it there for a client on another machine.
std::string remote_display_host(std::string_view display);

// Where the single-instance marker files live: a folder only this user can write, so that no
// other account can create or lock the marker first. $XDG_RUNTIME_DIR when it names an existing
// directory (logind makes it the user's own, mode 0700); else "halvenor" in the user's cache
// folder ($XDG_CACHE_HOME when absolute, else {home}/.cache), created with mode 0700 when
// missing and set to 0700 when it is the user's own but others may write to it.
std::filesystem::path default_instance_directory();

// A name is held through an exclusive flock on "{directory}/{name}.lock"; the kernel drops the
// lock when the process ends, however it ends.
class LinuxSingleInstance final : public SingleInstance {
 public:
  explicit LinuxSingleInstance(std::filesystem::path directory);
  InstanceClaim claim(const std::string& name) override;

 private:
  std::filesystem::path directory_;
};

// AES-256-GCM under a random per-user key kept in a 0600 file, which the first protect()
// creates. Blob: version byte 0x01, 12-byte nonce, ciphertext, 16-byte tag.
class LinuxSecretProtector final : public SecretProtector {
 public:
  explicit LinuxSecretProtector(std::filesystem::path key_file);
  Result<std::string> protect(std::string_view clear_bytes) override;
  Result<std::string> unprotect(std::string_view blob) override;

 private:
  std::filesystem::path key_file_;
};

// $XDG_DATA_HOME/halvenor/secret.key when XDG_DATA_HOME is absolute, else
// {home}/.local/share/halvenor/secret.key.
std::filesystem::path default_secret_key_path();

}  // namespace halvenor::platform
