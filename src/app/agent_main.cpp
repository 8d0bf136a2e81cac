#include "app/agent_main.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>

#include "base/text.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/log_file.h"
#include "platform/threads.h"
#include "platform/wakeup.h"
#include "ui/agent_reconfig.h"
#include "ui/tk/tk_interpreter.h"
#include "update/release_signing.h"
#include "update/upgrade_handoff.h"

namespace halvenor {

namespace {

// Every Ctrl+C since the process started. A lock-free atomic is one of the few things a signal
// handler may touch.
std::atomic<unsigned long> interrupt_count{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free);

// What the main thread sleeps on while it waits for the first synchronisation, for Ctrl+C or for
// the overlay: whatever it waits for posts it, and the main thread looks at its conditions again.
// Never destroyed: a thread given up on (the first synchronisation, the overlay) may still post
// it while the process ends.
platform::Wakeup& main_wakeup() {
  static platform::Wakeup* const wakeup = new platform::Wakeup();
  return *wakeup;
}

// The handler's way to the wake-up, set once it exists (the handler must not construct it).
std::atomic<platform::Wakeup*> interrupt_wakeup{nullptr};
static_assert(std::atomic<platform::Wakeup*>::is_always_lock_free);

// What the thread that ends the tray's loop on Ctrl+C sleeps on; never destroyed, like the
// main thread's.
platform::Wakeup& tray_wakeup() {
  static platform::Wakeup* const wakeup = new platform::Wakeup();
  return *wakeup;
}
std::atomic<platform::Wakeup*> interrupt_tray_wakeup{nullptr};
static_assert(std::atomic<platform::Wakeup*>::is_always_lock_free);

void on_interrupt() noexcept {
  interrupt_count.fetch_add(1);
  if (platform::Wakeup* wakeup = interrupt_wakeup.load()) {
    wakeup->post();
  }
  if (platform::Wakeup* wakeup = interrupt_tray_wakeup.load()) {
    wakeup->post();
  }
}

// The dynamic type of a failure, for the lines attached to a fatal error.
std::string type_name_of(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? readable.get() : mangled;
}

}  // namespace

bool debug_requested(const std::optional<std::string>& value) {
  const std::string word = to_lower_ascii(trim(value.value_or("")));
  return word == "1" || word == "true" || word == "yes";
}

void setup_logging(AgentConfig& config) {
  const std::filesystem::path logs = config.config_dir() / "logs";
  std::filesystem::create_directories(logs);
  const bool debug = debug_requested(platform::get_env("HALVENOR_DEBUG"));
  config._debug = debug;
  logging::configure(debug ? logging::Level::debug : logging::Level::info,
                     {std::make_shared<logging::FileSink>(logs / "agent.log"),
                      std::make_shared<logging::StdoutSink>()});
  if (debug) {
    platform::print_line(stdout, "[DEBUG] Debug logging enabled (HALVENOR_DEBUG=1)");
  }
}

Agent::Agent(platform::Platform& platform, std::filesystem::path config_dir)
    : config(platform, std::move(config_dir)),
      backend(connect_to_backend(config, platform)),
      logging_ready_((setup_logging(config), true)),
      mutex(platform.single_instance),
      cache(config, platform.clock),
      monitor(config, cache, platform),
      lock_guardian(config, platform.workstation, platform.clock),
      heartbeat(config, cache, platform.clock),
      detector(config, cache, platform.clock),
      extension(config, cache, platform.clock),
      overlay(config, monitor),
      platform_(platform),
      tray_windows_(ui_worker(), config, platform.secrets) {}

Agent::~Agent() {
  if (_overlay_thread.joinable()) {
    _overlay_thread.detach();
  }
}

void Agent::start_worker(const std::string& name, void (*body)(Agent&)) {
  // Workers run for the life of the process; nothing joins them.
  std::thread([this, body, name] {
    platform::set_current_thread_name(name);
    body(*this);
  }).detach();
  logger.info("Thread '" + name + "' started");
}

void Agent::start() {
  logger.info("Halvenor Agent starting...");
  if (!mutex.acquire()) {
    logger.error("Another instance is already running. Exiting.");
    throw ExitRequest(1);
  }
  throw_if_interrupted();
  if (config._debug) {
    logger.debug("=== Startup diagnostics ===");
    logger.debug("executable: " + path_to_utf8(platform::executable_path()));
    logger.debug("config_dir: " + path_to_utf8(config.config_dir()));
    logger.debug("remind_before_minutes=" + std::to_string(config.remind_before_minutes.load()) +
                 " remind_message=" + quoted_literal(config.remind_message.get()));
    logger.debug("device_id=" + log_excerpt(config.device_id.get()) +
                 " backend_url=" + log_excerpt(config.backend_url.get()));
    logger.debug("=== End startup diagnostics ===");
  }
  // The first synchronisation runs before any worker; its result only shows in the log.
  first_synchronisation();
  const std::pair<const char*, void (*)(Agent&)> workers[] = {
      {"monitor", [](Agent& agent) { agent.monitor.run(); }},
      {"lock", [](Agent& agent) { agent.lock_guardian.run(); }},
      {"heartbeat", [](Agent& agent) { agent.heartbeat.run(); }},
      {"detector", [](Agent& agent) { agent.detector.run(); }},
      {"extension", [](Agent& agent) { agent.extension.run(); }},
  };
  for (const auto& [name, body] : workers) {
    throw_if_interrupted();
    start_worker(name, body);
  }
  throw_if_interrupted();
  start_overlay();
  throw_if_interrupted();
  run_tray();
  wait_until_process_ends();
}

void Agent::run_tray() {
  TrayUpdater updater{
      UpdateServices{platform_.http, platform_.processes, platform_.shares, built_in_release_key()},
      platform_.launcher, HandOffPlaces::of_this_system()};
  tray = std::make_shared<SystemTray>(config, platform_.tray, platform_.http, tray_windows_,
                                      std::move(updater));
  // The tray's loop holds the main thread and hears nothing of Ctrl+C, so a thread of its own
  // waits for one and ends the loop. It shares the tray, which may go with the agent first.
  platform::Wakeup& wakeup = tray_wakeup();
  interrupt_tray_wakeup.store(&wakeup);
  const std::shared_ptr<SystemTray> running = tray;
  std::thread([running, &wakeup] {
    platform::set_current_thread_name("tray-interrupt");
    while (interrupt_count.load() == 0) {
      wakeup.wait();
    }
    running->stop();
  }).detach();
  running->run();
  throw_if_interrupted();
}

void Agent::start_overlay() {
  // The one thread the process waits for (see wait_for_overlay). Without a display the window
  // cannot be created: the thread says so and ends, and the agent goes on enforcing without it.
  _overlay_thread = std::thread([this, end = overlay_end_] {
    platform::set_current_thread_name("overlay");
    run_overlay(overlay);
    {
      std::lock_guard guard(end->mutex);
      end->ended = true;
    }
    main_wakeup().post();
  });
  logger.info("Thread 'overlay' started");
}

void run_overlay(TimeOverlay& overlay) {
  const logging::Logger overlay_log("Overlay");
  try {
    overlay.run();
  } catch (const std::exception& e) {
    overlay_log.error(std::string("Overlay window could not be created: ") + e.what());
  } catch (...) {
    overlay_log.error("Overlay window could not be created: unknown failure");
  }
  // The thread is done with Tcl: its interpreter goes, then what Tcl kept for the thread.
  overlay.root.reset();
  tk::Interpreter::finish_thread();
}

void Agent::wait_for_overlay() {
  if (!_overlay_thread.joinable()) {
    return;
  }
  // The Ctrl+C that ended the start is dealt with; any later one ends this wait, also one that came
  // before this wait began. After a start that ended otherwise, only one from now on does.
  const unsigned long dealt_with = start_interrupted_ ? 1 : interrupt_count.load();
  platform::Wakeup& wakeup = main_wakeup();
  for (;;) {
    {
      std::lock_guard guard(overlay_end_->mutex);
      if (overlay_end_->ended) {
        break;
      }
    }
    if (interrupt_count.load() != dealt_with) {
      _overlay_thread.detach();
      return;
    }
    // The overlay thread posts when it ends, the handler on Ctrl+C; a post left over from an
    // earlier wait only brings the conditions up once more.
    wakeup.wait();
  }
  _overlay_thread.join();
}

void Agent::first_synchronisation() {
  // It runs on a thread of its own while the main thread waits for it: a backend that does not
  // answer can take 20 seconds, and Ctrl+C must end the start at once, not after that. When the
  // start is given up, the synchronisation is left to finish with the process.
  struct Outcome {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([this, outcome] {
    std::exception_ptr failure;
    try {
      config.load_from_server();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard guard(outcome->mutex);
      outcome->failure = failure;
      outcome->done = true;
    }
    main_wakeup().post();
  }).detach();

  platform::Wakeup& wakeup = main_wakeup();
  std::exception_ptr failure;
  for (;;) {
    {
      std::lock_guard guard(outcome->mutex);
      if (outcome->done) {
        failure = outcome->failure;
        break;
      }
    }
    throw_if_interrupted();
    // The synchronisation posts when it is done, the handler on Ctrl+C.
    wakeup.wait();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void Agent::throw_if_interrupted() {
  if (interrupt_count.load() != 0) {
    start_interrupted_ = true;
    throw Interrupted();
  }
}

void Agent::wait_until_process_ends() {
  // Without a tray loop the main thread has nothing to do but sleep until Ctrl+C ends the
  // process; only the handler posts what it waits for.
  platform::Wakeup& wakeup = main_wakeup();
  for (;;) {
    throw_if_interrupted();
    wakeup.wait();
  }
}

void Agent::stop() {
  logger.info("Agent stopping...");
  mutex.release();
  logger.info("Agent stopped.");
}

int start_agent(Agent& agent) {
  try {
    agent.start();
  } catch (const ExitRequest& request) {
    return request.code();
  } catch (const Interrupted&) {
    agent.stop();
  } catch (const std::exception& e) {
    agent.logger.critical(std::string("Fatal error: ") + e.what(),
                          "Failure: " + type_name_of(e) + ": " + e.what());
    agent.stop();
    return 1;
  } catch (...) {
    agent.logger.critical("Fatal error: unknown failure",
                          "Failure: something that is not a std::exception was thrown");
    agent.stop();
    return 1;
  }
  return 0;
}

// The agent of this process, once started. Never deleted: see run_main.
Agent* running_agent = nullptr;

int run_main(const std::vector<std::string>& arguments, platform::Platform& platform) {
  if (arguments.size() > 1 && arguments[1] == FINISH_UPGRADE_OPTION) {
    // The upgrade script's stand-in, started by an agent that has ended since: no agent here.
    const HandOffPlaces places = HandOffPlaces::of_this_system();
    return finish_upgrade({arguments.begin() + 1, arguments.end()}, platform.launcher,
                          places.elevator);
  }
  if (arguments.size() > 1 && (arguments[1] == "--configure" || arguments[1] == "-c")) {
    // The tool's own outcome (saved or not) does not change the exit code; it has said what
    // happened. A failure inside it is another matter: it is said, and the code is 1.
    const logging::Logger tool_log("Reconfig");
    try {
      agent_reconfig::main(platform.secrets);
    } catch (const std::exception& e) {
      tool_log.error(std::string("Configuration tool failed: ") + log_excerpt(e.what()));
      return 1;
    } catch (...) {
      tool_log.error("Configuration tool failed: unknown failure");
      return 1;
    }
    return 0;
  }

  std::unique_ptr<Agent> agent;
  try {
    agent = std::make_unique<Agent>(platform, default_config_dir());
  } catch (const std::exception& e) {
    platform::print_line(stderr, std::string("Fatal error: ") + e.what());
    return 1;
  } catch (...) {
    platform::print_line(stderr, "Fatal error: unknown failure");
    return 1;
  }
  // Ctrl+C is taken over only now. Until here its default action ends the process at once,
  // which is right: nothing has been started that would need stopping.
  interrupt_wakeup = &main_wakeup();
  if (!platform::install_interrupt_handler(on_interrupt)) {
    agent->logger.warning("Ctrl+C could not be taken over; it ends the process at once");
  }

  const int exit_code = start_agent(*agent);
  // The overlay thread keeps the process, and with it the workers' enforcement, until it ends;
  // the exit code of the start is delivered then.
  agent->wait_for_overlay();
  // Worker threads may still be running and use the agent; it stays alive until the process
  // itself ends, held where a leak check sees that it is still in use.
  running_agent = agent.release();
  return exit_code;
}

}  // namespace halvenor
