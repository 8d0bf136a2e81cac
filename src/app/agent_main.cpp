#include "app/agent_main.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/log_file.h"
#include "platform/threads.h"

namespace halvenor {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;

extern "C" void on_interrupt(int) {
  interrupt_flag = 1;
}

// The dynamic type of a failure, for the lines attached to a fatal error.
std::string type_name_of(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? readable.get() : mangled;
}

void print_line(std::FILE* stream, const std::string& text) {
  std::fputs((text + "\n").c_str(), stream);
  std::fflush(stream);
}

// The configuration tool is not part of this build yet; the user is told where to edit instead.
int run_configuration_tool() {
  const std::filesystem::path config_path =
      platform::home_directory() / ".halvenor" / "config.json";
  print_line(stdout,
             "Error: Cannot load config tool: the configuration tool is not part of this build");
  print_line(stdout, "Please edit the config file manually:");
  print_line(stdout, "    " + path_to_utf8(config_path.lexically_normal().make_preferred()));
  return 0;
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
    print_line(stdout, "[DEBUG] Debug logging enabled (HALVENOR_DEBUG=1)");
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
      overlay(config, monitor) {}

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
  wait_until_process_ends();
}

void Agent::start_overlay() {
  // The one thread the process waits for (see wait_for_overlay). Without a display the window
  // cannot be created: the thread says so and ends, and the agent goes on enforcing without it.
  _overlay_thread = std::thread([this, end = overlay_end_] {
    platform::set_current_thread_name("overlay");
    const logging::Logger overlay_log("Overlay");
    try {
      overlay.run();
    } catch (const std::exception& e) {
      overlay_log.error(std::string("Overlay window could not be created: ") + e.what());
    } catch (...) {
      overlay_log.error("Overlay window could not be created: unknown failure");
    }
    std::lock_guard guard(end->mutex);
    end->ended = true;
    end->ended_signal.notify_all();
  });
  logger.info("Thread 'overlay' started");
}

void Agent::wait_for_overlay() {
  if (!_overlay_thread.joinable()) {
    return;
  }
  // The Ctrl+C that may have ended the start is dealt with; only a later one ends this wait.
  interrupt_flag = 0;
  std::unique_lock guard(overlay_end_->mutex);
  // A signal handler cannot wake a waiting thread, so the wait looks at the interrupt in steps.
  while (!overlay_end_->ended_signal.wait_for(guard, std::chrono::milliseconds(200),
                                              [&] { return overlay_end_->ended; })) {
    if (interrupt_flag != 0) {
      guard.unlock();
      _overlay_thread.detach();
      return;
    }
  }
  guard.unlock();
  _overlay_thread.join();
}

void Agent::first_synchronisation() {
  // It runs on a thread of its own while the main thread waits for it: a backend that does not
  // answer can take 20 seconds, and Ctrl+C must end the start at once, not after that. When the
  // start is given up, the synchronisation is left to finish with the process.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable finished;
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
    std::lock_guard guard(outcome->mutex);
    outcome->failure = failure;
    outcome->done = true;
    outcome->finished.notify_all();
  }).detach();

  std::unique_lock guard(outcome->mutex);
  // A signal handler cannot wake a waiting thread, so the wait looks at the interrupt in steps.
  while (!outcome->finished.wait_for(guard, std::chrono::milliseconds(50),
                                     [&] { return outcome->done; })) {
    if (interrupt_flag != 0) {
      throw Interrupted();
    }
  }
  if (outcome->failure) {
    std::rethrow_exception(outcome->failure);
  }
}

void Agent::throw_if_interrupted() const {
  if (interrupt_flag != 0) {
    throw Interrupted();
  }
}

void Agent::wait_until_process_ends() {
  // Without a tray loop the main thread has nothing to do but stay until the process ends.
  while (interrupt_flag == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw Interrupted();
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
  if (arguments.size() > 1 && (arguments[1] == "--configure" || arguments[1] == "-c")) {
    return run_configuration_tool();
  }

  std::unique_ptr<Agent> agent;
  try {
    agent = std::make_unique<Agent>(platform, default_config_dir());
  } catch (const std::exception& e) {
    print_line(stderr, std::string("Fatal error: ") + e.what());
    return 1;
  } catch (...) {
    print_line(stderr, "Fatal error: unknown failure");
    return 1;
  }
  // Ctrl+C is taken over only now. Until here its default action ends the process at once,
  // which is right: nothing has been started that would need stopping.
  std::signal(SIGINT, on_interrupt);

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
