/*
 * Builds the agent, runs it and turns the way it ends into a process exit code. run_main
 * constructs an Agent, whose constructor sets up logging between the configuration and the
 * components; start then takes the single-instance mutex, synchronises once and launches detached
 * workers that share the Agent. The main thread afterwards only polls a flag set by the interrupt
 * handler. Endings travel as exceptions from start to run_main, which calls stop where the mutex
 * has to be given back.
 */
#include "core/agent_main.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>

#include "core/text.h"
#include "platform/environment.h"
#include "platform/threads.h"

namespace halvenor {

namespace {

// A signal handler may portably write little more than a volatile sig_atomic_t, so the handler
// only sets this flag and wait_until_process_ends does the rest.
volatile std::sig_atomic_t interrupt_flag = 0;

extern "C" void on_interrupt(int) {
  interrupt_flag = 1;
}

// The dynamic type of a failure, for the lines attached to a fatal error.
std::string type_name_of(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. The returned
  // std::string is a copy made before the buffer is freed; if demangling fails, the raw name is
  // used.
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
  // An unset variable counts as an empty word and so as no. " TRUE " is accepted, "on" is not.
  const std::string word = to_lower_ascii(trim(value.value_or("")));
  return word == "1" || word == "true" || word == "yes";
}

void setup_logging(AgentConfig& config) {
  const std::filesystem::path logs = config.config_dir() / "logs";
  // Creates the directory before the file sink is opened in it; an existing one is fine. A failure
  // throws out of the Agent constructor, and run_main then returns 1.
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

// Members are initialised in the order in which the class declares them, not the order written
// here. logging_ready_ must therefore stay declared after config, which setup_logging uses, and
// before the components, so that logging is configured when they are built. The comma expression
// exists only to run setup_logging at that point; its value is always true.
Agent::Agent(platform::Platform& platform, std::filesystem::path config_dir)
    : config(platform, std::move(config_dir)),
      logging_ready_((setup_logging(config), true)),
      mutex(platform.single_instance),
      cache(config, platform.clock),
      monitor(config, cache, platform),
      lock_guardian(config, platform.workstation, platform.clock),
      heartbeat(config, cache, platform.clock),
      detector(config, cache, platform.clock),
      extension(config, cache, platform.clock) {}

// The thread takes its own copy of the name but only a pointer to the agent, so the Agent must
// outlive every worker. An exception that leaves body would end the whole process through
// std::terminate, as nothing here catches it.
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
    // Thrown before any worker exists, so run_main can let the Agent be destroyed. It does not
    // call stop, since the mutex was not acquired.
    throw ExitRequest(1);
  }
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
  config.load_from_server();
  start_worker("monitor", [](Agent& agent) { agent.monitor.run(); });
  start_worker("lock", [](Agent& agent) { agent.lock_guardian.run(); });
  start_worker("heartbeat", [](Agent& agent) { agent.heartbeat.run(); });
  start_worker("detector", [](Agent& agent) { agent.detector.run(); });
  start_worker("extension", [](Agent& agent) { agent.extension.run(); });
  // Does not return: start is left only by an exception, with Interrupted as the ordinary end.
  wait_until_process_ends();
}

void Agent::wait_until_process_ends() {
  // Without a tray loop the main thread has nothing to do but stay until the process ends.
  while (interrupt_flag == 0) {
    // The flag is polled, so an interrupt is noticed after about 200 ms at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw Interrupted();
}

// Gives back the single-instance mutex but does not end the workers, which may go on using the
// agent.
void Agent::stop() {
  logger.info("Agent stopping...");
  mutex.release();
  logger.info("Agent stopped.");
}

int run_main(const std::vector<std::string>& arguments, platform::Platform& platform) {
  // Element 0 is the program's name. Handled before an Agent is built, so this path touches
  // neither the mutex nor the log files.
  if (arguments.size() > 1 && (arguments[1] == "--configure" || arguments[1] == "-c")) {
    return run_configuration_tool();
  }
  // Installed before construction: an interrupt during start-up only sets the flag, and takes
  // effect once start reaches its waiting loop.
  std::signal(SIGINT, on_interrupt);

  std::unique_ptr<Agent> agent;
  try {
    agent = std::make_unique<Agent>(platform, default_config_dir());
  } catch (const std::exception& e) {
    // There is no agent yet and logging may not be configured, so the error goes straight to
    // stderr.
    print_line(stderr, std::string("Fatal error: ") + e.what());
    return 1;
  }

  int exit_code = 0;
  try {
    agent->start();
  } catch (const ExitRequest& request) {
    return request.code();
  } catch (const Interrupted&) {
    agent->stop();
  } catch (const std::exception& e) {
    agent->logger.critical(std::string("Fatal error: ") + e.what(),
                           "Failure: " + type_name_of(e) + ": " + e.what());
    agent->stop();
    exit_code = 1;
  }
  // Worker threads may still be running and use the agent; it stays alive until the process
  // itself ends.
  agent.release();
  return exit_code;
}

}  // namespace halvenor
