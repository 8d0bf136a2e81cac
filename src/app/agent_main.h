#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_mutex.h"
#include "backend/agent_cache.h"
#include "backend/agent_extend.h"
#include "backend/agent_heartbeat.h"
#include "backend/policy_sync.h"
#include "base/logging.h"
#include "config/agent_config.h"
#include "enforce/agent_detector.h"
#include "enforce/agent_lock.h"
#include "enforce/agent_monitor.h"
#include "platform/platform.h"
#include "ui/agent_overlay.h"
#include "ui/system_tray.h"

namespace halvenor {

// Ends the process with an exit code, passing through every handler on the way out.
class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return "exit requested"; }

 private:
  int code_;
};

// Ctrl+C in a console while the agent starts or waits.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Whether HALVENOR_DEBUG asks for debug logging: "1", "true" or "yes", blanks and case ignored.
bool debug_requested(const std::optional<std::string>& value);

// Process-wide logging into logs/agent.log in the configuration directory and standard output.
// Throws when the folder cannot be created or the file cannot be opened.
void setup_logging(AgentConfig& config);

// The running agent: builds every component around the one configuration and starts them.
class Agent {
 public:
  Agent(platform::Platform& platform, std::filesystem::path config_dir);
  // A started agent lives until the process ends; should one go earlier, its overlay thread is
  // left to the process rather than ending it.
  ~Agent();

  // Takes the single-instance guard, starts the workers and the overlay, then gives the main
  // thread to the tray icon's loop (or, without a notification area, waits) until the process
  // ends. Throws ExitRequest(1) when another instance runs and Interrupted on Ctrl+C,
  // which ends the start at once, also while the first synchronisation waits for the backend.
  void start();
  // Gives up the single-instance guard; stops no thread.
  void stop();
  // Returns once the overlay thread has ended, at once when it never started. The overlay keeps
  // the process (and the workers' enforcement) alive after the main thread's work is over; a
  // further Ctrl+C while waiting gives up the wait.
  void wait_for_overlay();

  AgentConfig config;
  // The configuration's calls to the backend, attached to it (it owns them) as soon as it exists.
  PolicySync& backend;

 private:
  // Logging is set up right after the configuration, whose folder decides where the log goes,
  // and before any other component is built.
  bool logging_ready_;

 public:
  logging::Logger logger{"Agent"};
  AppMutex mutex;
  CacheManager cache;
  UsageMonitor monitor;
  LockGuardian lock_guardian;
  HeartbeatReporter heartbeat;
  TimeTamperDetector detector;
  ExtensionManager extension;
  // Built by start() once every other component runs; its loop then holds the main thread.
  std::shared_ptr<SystemTray> tray;
  TimeOverlay overlay;

 private:
  // Whether the overlay thread has ended, shared with that thread.
  struct OverlayEnd {
    std::mutex mutex;
    bool ended = false;
  };

  void first_synchronisation();
  // Throws Interrupted once a Ctrl+C has come, and notes that the start ended with it.
  void throw_if_interrupted();
  void start_worker(const std::string& name, void (*body)(Agent&));
  void start_overlay();
  // Builds the tray and runs its loop until Ctrl+C; returns at once when the session has no
  // notification area.
  void run_tray();
  void wait_until_process_ends();

  platform::Platform& platform_;
  UiWorkerWindows tray_windows_;

  std::thread _overlay_thread;
  std::shared_ptr<OverlayEnd> overlay_end_ = std::make_shared<OverlayEnd>();
  // Whether Ctrl+C ended the start: that first one is dealt with, a second ends the overlay wait.
  bool start_interrupted_ = false;
};

// The overlay thread's work: the window until it ends, the reason logged when it could not be
// created (ERROR "Overlay window could not be created: ..."), then the thread's Tcl handed back.
// Runs on the thread that is to own the window.
void run_overlay(TimeOverlay& overlay);

// Starts a built agent and handles how the start ends: the exit code of a second instance,
// stop() and 0 after Ctrl+C, and for any other failure CRITICAL "Fatal error: ...", stop() and 1.
// It returns once the main thread's work is over; the overlay may still be running.
int start_agent(Agent& agent);

// The program: command-line dispatch, then the agent. Returns the process exit code.
int run_main(const std::vector<std::string>& arguments, platform::Platform& platform);

}  // namespace halvenor
