/*
 * Serves the HTTP interface for the device agents and the parent's web page, together with the
 * page's assets and, when configured, release files. install registers the routes. Handlers that
 * need a known caller identify it first, agents by the X-Hardware-ID header and the parent by a
 * session cookie, and then read the body, use the storage and answer in JSON. Helpers that refuse
 * a request write the error response themselves and return nothing or false, so a handler must
 * then return without answering again. Times come from settings_.now, and days are service days in
 * UTC+8.
 */
#include "server_app.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text.h"
#include "secrets.h"
#include "web_page.h"

namespace halvenor::server {

namespace {

// Made on first use, so it does not depend on the order in which static objects of different
// source files are built.
const logging::Logger& server_log() {
  static const logging::Logger logger("Server");
  return logger;
}

constexpr const char* kSessionCookie = "halvenor_session";
// Length limits are in bytes, as text_member compares std::string::size; a name in a non-Latin
// script reaches them with fewer characters.
constexpr std::size_t kMaxNameLength = 200;
constexpr std::size_t kMaxDetailLength = 4096;
// Bounds both sides: the minutes an agent may ask for and the minutes the parent may grant.
constexpr int kMaxExtensionMinutes = 240;
constexpr int kListLimit = 50;

void send_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(to_json_text(body, JsonStyle::detail()), "application/json; charset=utf-8");
}

// Successful answers wrap their payload in "data" beside code 0; errors carry only "error" and are
// told apart by the HTTP status.
void send_data(httplib::Response& response, Json data) {
  send_json(response, 200, Json{{"code", 0}, {"data", std::move(data)}});
}

void send_error(httplib::Response& response, int status, const std::string& message) {
  send_json(response, status, Json{{"error", message}});
}

std::string iso_of(std::int64_t seconds) {
  return format_utc_instant(UtcTime(std::chrono::seconds(seconds)));
}

// The request's body as a JSON object, or nothing after a 400 was set.
std::optional<Json> object_body(const httplib::Request& request, httplib::Response& response) {
  Result<Json> parsed = parse_json_text(request.body);
  if (!parsed) {
    send_error(response, 400, "the body is not valid JSON");
    return std::nullopt;
  }
  if (!parsed.value().is_object()) {
    send_error(response, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// Member readers: each gives the value, or nothing after a 400 naming the member was set.
std::optional<std::string> text_member(const Json& body, const char* name, bool required,
                                       std::size_t max_length, httplib::Response& response) {
  // Null counts as missing. A missing optional member gives an empty text and not nothing, because
  // nothing means that a 400 was already written. A required member may still be an empty text, so
  // handlers that need content test for that themselves.
  if (!body.contains(name) || body[name].is_null()) {
    if (required) {
      send_error(response, 400, std::string(name) + " is missing");
      return std::nullopt;
    }
    return std::string();
  }
  // The type test has to come first, since get_ref throws on anything but a string. It lets the
  // size be checked without copying the text.
  if (!body[name].is_string() || body[name].get_ref<const std::string&>().size() > max_length) {
    send_error(
        response, 400,
        std::string(name) + " must be a text of at most " + std::to_string(max_length) + " bytes");
    return std::nullopt;
  }
  return body[name].get<std::string>();
}

std::optional<std::int64_t> whole_member(const Json& body, const char* name, std::int64_t low,
                                         std::int64_t high, httplib::Response& response) {
  const auto refuse = [&] {
    send_error(response, 400,
               std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high));
    return std::nullopt;
  };
  // Unlike in text_member, null is not treated as missing here; it falls through to the message
  // that names the range.
  if (!body.contains(name)) {
    send_error(response, 400, std::string(name) + " is missing");
    return std::nullopt;
  }
  const Json& value = body[name];
  double number = 0;
  if (value.is_number_integer()) {
    number = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else {
    return refuse();
  }
  // Integers and reals take the same path as a double, and the cast below sees only whole numbers
  // within the bounds. With 1 to 240, 15.0 gives 15, while 15.5, 0 and 241 are refused.
  if (!std::isfinite(number) || std::trunc(number) != number || number < static_cast<double>(low) ||
      number > static_cast<double>(high)) {
    return refuse();
  }
  return static_cast<std::int64_t>(number);
}

// "YYYY-MM-DD" of a real calendar day.
bool is_calendar_day(const std::string& text) {
  // Shape and digits are checked before std::stoi is used, so the conversions below cannot throw.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return false;
  }
  for (const std::size_t at : {0U, 1U, 2U, 3U, 5U, 6U, 8U, 9U}) {
    if (text[at] < '0' || text[at] > '9') {
      return false;
    }
  }
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  // ok() knows the length of months and leap years: 2024-02-29 passes, while 2023-02-29 and
  // 2024-13-01 have the right shape but are refused.
  return std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month),
                                     std::chrono::day(day))
      .ok();
}

// Counts on the real calendar: one day before 2024-03-01 is 2024-02-29. A negative count goes
// forward, which handle_usage uses to get tomorrow. The day must already be well formed, as
// std::stoi throws on other text.
std::string day_before(const std::string& day, int count) {
  using namespace std::chrono;
  const year_month_day date(year(std::stoi(day.substr(0, 4))),
                            month(static_cast<unsigned>(std::stoi(day.substr(5, 2)))),
                            std::chrono::day(static_cast<unsigned>(std::stoi(day.substr(8, 2)))));
  // The service day's form, from the moment that begins the day in UTC+8.
  return service_day(UtcTime(sys_days(date) - days(count)) - hours(8));
}

std::optional<std::string> cookie_value(const httplib::Request& request, std::string_view name) {
  const std::string header = request.get_header_value("Cookie");
  std::string_view rest = header;
  // Each round takes one pair up to the next semicolon, and the last pair leaves rest empty, which
  // ends the loop. A pair without '=' is skipped, and the first cookie with the wanted name wins.
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string_view pair = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name) {
      return std::string(trim(pair.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

// The name is later joined to the releases directory, so it must not lead out of it: slashes and
// backslashes are not in the accepted set, and a leading dot or ".." anywhere is refused.
// "agent-1.2.0+3.zip" passes, "a..b" does not.
bool is_plain_release_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.' ||
      name.find("..") != std::string::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

}  // namespace

// Gives the seconds a client still has to wait before its next password attempt, 0 if it may try
// now. Below kFreeLoginFailures there is no wait; at that count it is 1 second, and each further
// failure doubles it up to kLongestLoginWaitSeconds.
std::int64_t login_wait_seconds(const LoginFailures& failures, std::int64_t now) {
  if (failures.count < kFreeLoginFailures) {
    return 0;
  }
  // Capping the exponent keeps the shift defined however large the stored count grows; 16
  // doublings are 65536 seconds before the second cap applies.
  const int doublings = std::min(failures.count - kFreeLoginFailures, 16);
  const std::int64_t wait =
      std::min<std::int64_t>(std::int64_t{1} << doublings, kLongestLoginWaitSeconds);
  // The wait runs from the last failure: with last_at 1000, a wait of 8 and now 1003, 5 seconds
  // are left. Once it has passed, the difference is negative and becomes 0.
  return std::max<std::int64_t>(0, failures.last_at + wait - now);
}

ServerApp::ServerApp(Storage& storage, ServerSettings settings)
    : storage_(storage), settings_(std::move(settings)) {}

// Goes through settings_.now and not straight to the system clock, so stored times, expiries and
// service days follow the same source.
std::int64_t ServerApp::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(settings_.now().time_since_epoch())
      .count();
}

// The handlers and the socket callback keep this, so the app must live as long as the server may
// call them. Run it before the server binds its port, because the socket options are applied when
// the listening socket is made.
void ServerApp::install(httplib::Server& server) {
  // SO_REUSEADDR lets a restarted server take its port back at once; the library's default adds
  // SO_REUSEPORT, with which a second server on the same port would silently share the requests
  // with the first instead of failing to start.
  server.set_socket_options([this](socket_t socket) {
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Remembered for widen_listen_queue, which needs the raw descriptor.
    listen_socket_ = socket;
  });
  server.set_payload_max_length(kMaxBodyBytes);
  // The library adds these to responses of all routes, so the handlers do not repeat them.
  server.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
  });
  // Whatever a handler throws (a database that went away) is a 500 with a JSON error; the
  // reason goes to the log, not to the client.
  server.set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
        std::string reason = "unknown failure";
        // An exception_ptr can only be examined by throwing it again. "unknown failure" stays as
        // the reason for anything that does not derive from std::exception.
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          reason = e.what();
        } catch (...) {
        }
        server_log().error("Request " + request.method + " " + log_excerpt(request.path) +
                           " failed: " + log_excerpt(reason));
        send_error(response, 500, "internal error");
      });
  // Answers without a body of their own (no route, a body over the limit) get a JSON error too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        // The library also comes here for errors that a handler answered itself. Those have a body
        // and must pass unchanged, or "no such device" would become "no such path".
        if (!response.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        std::string message = "the request failed";
        if (response.status == 404) {
          message = "no such path";
        } else if (response.status == 413) {
          message = "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
        }
        send_json(response, response.status, Json{{"error", message}});
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Wraps a member function as the callable the library stores. handler is captured by value, as
  // the parameter is gone once bind returns.
  const auto bind =
      [this](void (ServerApp::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& request, httplib::Response& response) {
          (this->*handler)(request, response);
        };
      };
  server.Post("/api/agent/register", bind(&ServerApp::handle_register));
  server.Get("/api/agent/policy", bind(&ServerApp::handle_policy));
  server.Post("/api/agent/usage/report", bind(&ServerApp::handle_usage));
  server.Post("/api/agent/heartbeat", bind(&ServerApp::handle_heartbeat));
  server.Post("/api/agent/abnormal/report", bind(&ServerApp::handle_abnormal));
  server.Post("/api/agent/extension/request", bind(&ServerApp::handle_extension_request));
  server.Get("/api/agent/extension/status", bind(&ServerApp::handle_extension_status));
  server.Post("/api/auth/login", bind(&ServerApp::handle_admin_login));

  server.Post("/api/parent/login", bind(&ServerApp::handle_parent_login));
  server.Post("/api/parent/logout", bind(&ServerApp::handle_parent_logout));
  server.Get("/api/parent/session", bind(&ServerApp::handle_parent_session));
  server.Get("/api/parent/overview", bind(&ServerApp::handle_overview));
  // The group in the pattern reaches the handler as request.matches[1]. Ids made in
  // handle_register, "dev-" and 16 hexadecimal digits, fit it; a path with other characters or a
  // longer id matches no route and gets a 404.
  server.Put(R"(/api/parent/devices/([A-Za-z0-9_-]{1,64})/policy)",
             bind(&ServerApp::handle_set_policy));
  // The limit of 18 digits lets handle_decide_extension use std::stoll without an overflow: the
  // largest match, 999999999999999999, is below the 64-bit maximum of about 9.2e18. Approving and
  // denying share one handler, and these lambdas supply the decision.
  server.Post(R"(/api/parent/extensions/([0-9]{1,18})/approve)",
              [this](const httplib::Request& request, httplib::Response& response) {
                handle_decide_extension(request, response, ExtensionStatus::approved);
              });
  server.Post(R"(/api/parent/extensions/([0-9]{1,18})/deny)",
              [this](const httplib::Request& request, httplib::Response& response) {
                handle_decide_extension(request, response, ExtensionStatus::denied);
              });

  for (const WebAsset& asset : web_assets()) {
    // The lambda refers to the element of the asset list and does not copy it, so the list has to
    // stay alive as long as the server.
    server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& response) {
      // The page loads nothing but its own script and style.
      response.set_header("Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self'; connect-src 'self'; form-action 'none'; "
                          "frame-ancestors 'none'; base-uri 'none'");
      response.set_content(std::string(asset.content), asset.content_type);
    });
  }
  // Browsers ask for an icon by themselves; the page has none.
  server.Get("/favicon.ico",
             [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  // Without a releases directory the route does not exist, which is why handle_release_file can
  // dereference settings_.releases without a test.
  if (settings_.releases) {
    server.Get(R"(/releases/halvenor-agent/([^/]{1,200}))", bind(&ServerApp::handle_release_file));
  }
}

// Call it once the server listens: the descriptor is the one the callback in install recorded. A
// negative descriptor gives false without a system call.
bool ServerApp::widen_listen_queue() {
  // Listening again on a listening socket only changes its queue's length.
  return listen_socket_ >= 0 && ::listen(listen_socket_, SOMAXCONN) == 0;
}

// --- The agent's protocol ------------------------------------------------------------------

std::optional<ServerApp::AgentCall> ServerApp::agent_call(const httplib::Request& request,
                                                          httplib::Response& response) {
  // The device is checked before the body, so an unknown caller gets a 401 even when its body is
  // malformed.
  std::optional<Device> device = calling_device(request, response);
  if (!device) {
    return std::nullopt;
  }
  std::optional<Json> body = object_body(request, response);
  if (!body) {
    return std::nullopt;
  }
  return AgentCall{std::move(*device), std::move(*body)};
}

std::optional<Device> ServerApp::calling_device(const httplib::Request& request,
                                                httplib::Response& response) {
  const std::string hardware_id = request.get_header_value("X-Hardware-ID");
  // Registration allows the same length, so an id accepted there is not refused here. A missing,
  // overlong or unknown id gets the same answer.
  if (hardware_id.empty() || hardware_id.size() > kMaxNameLength) {
    send_error(response, 401, "unknown device");
    return std::nullopt;
  }
  std::optional<Device> device = storage_.device_by_hardware_id(hardware_id);
  if (!device) {
    send_error(response, 401, "unknown device");
  }
  return device;
}

// Takes no X-Hardware-ID, since the caller may not be known yet; the id comes in the body instead.
void ServerApp::handle_register(const httplib::Request& request, httplib::Response& response) {
  const auto body = object_body(request, response);
  if (!body) {
    return;
  }
  const auto hardware_id = text_member(*body, "hardware_id", true, kMaxNameLength, response);
  if (!hardware_id) {
    return;
  }
  // text_member lets an empty text through for a required member. Such a device could never call
  // again, because calling_device refuses an empty id.
  if (hardware_id->empty()) {
    send_error(response, 400, "hardware_id is empty");
    return;
  }
  const auto name = text_member(*body, "device_name", false, kMaxNameLength, response);
  if (!name) {
    return;
  }
  const auto user = text_member(*body, "target_username", false, kMaxNameLength, response);
  if (!user) {
    return;
  }
  // The random id is only offered to the storage. The log and the answer use the id in the Device
  // that comes back.
  const Device device =
      storage_.register_device(*hardware_id, *name, *user, "dev-" + random_hex(8), now_seconds());
  server_log().info("Device registered: " + device.device_id + " (" +
                    log_excerpt(device.device_name) + ")");
  send_data(response, Json{{"device_id", device.device_id}});
}

void ServerApp::handle_policy(const httplib::Request& request, httplib::Response& response) {
  const auto device = calling_device(request, response);
  if (!device) {
    return;
  }
  // One reading of the clock serves the usage lookup, the granted minutes and the verdict, so an
  // answer made around midnight does not mix two days.
  const ServiceClock clock = service_clock(settings_.now());
  const DevicePolicy policy = storage_.policy(device->device_id);
  const auto used = storage_.usage_between(device->device_id, clock.day, clock.day);
  // The lookup covers a single day, so the first entry is the only one; no entry means that no
  // usage is stored for today, which counts as 0 minutes.
  const DayVerdict verdict = decide_day(policy, clock, used.empty() ? 0.0 : used.begin()->second,
                                        storage_.granted_minutes(device->device_id, clock.day));
  send_data(response, policy_answer(policy, clock, device->target_username, verdict));
}

void ServerApp::handle_usage(const httplib::Request& request, httplib::Response& response) {
  const auto call = agent_call(request, response);
  if (!call) {
    return;
  }
  const Device& device = call->device;
  const Json& body = call->body;
  const auto day = text_member(body, "date", true, 10, response);
  if (!day) {
    return;
  }
  // Has to come before the comparison with tomorrow below, which relies on the fixed form.
  if (!is_calendar_day(*day)) {
    send_error(response, 400, "date must be a day YYYY-MM-DD");
    return;
  }
  // The agent's replay sends old days late; a day after tomorrow's cannot have been counted.
  const std::string today = service_clock(settings_.now()).day;
  // Days written YYYY-MM-DD sort as text in calendar order. If today is 2024-05-10, the bound is
  // 2024-05-11: that day is accepted and 2024-05-12 is refused.
  if (*day > day_before(today, -1)) {
    send_error(response, 400, "date lies in the future");
    return;
  }
  // A missing member becomes null, fails is_number below and gets the same message as a wrong
  // type. The type test stands before get<double>, which throws on anything that is not a number.
  const Json minutes = body.contains("total_minutes") ? body["total_minutes"] : Json();
  if (!minutes.is_number() || !std::isfinite(minutes.get<double>()) || minutes.get<double>() < 0 ||
      minutes.get<double>() > 1440) {
    send_error(response, 400, "total_minutes must be a number from 0 to 1440");
    return;
  }
  storage_.record_usage(device.device_id, *day, minutes.get<double>());
  send_data(response, Json::object());
}

void ServerApp::handle_heartbeat(const httplib::Request& request, httplib::Response& response) {
  const auto call = agent_call(request, response);
  if (!call) {
    return;
  }
  const Device& device = call->device;
  const Json& body = call->body;
  const auto client_time = text_member(body, "client_time", true, 64, response);
  if (!client_time) {
    return;
  }
  // The client's time is only checked for its form. The heartbeat is stored with the server's own
  // time, so a wrong clock on the device does not change whether it shows as online.
  if (!parse_iso_instant(*client_time)) {
    send_error(response, 400, "client_time must be an ISO 8601 date and time");
    return;
  }
  // A missing target_username reaches record_heartbeat as an empty text.
  const auto user = text_member(body, "target_username", false, kMaxNameLength, response);
  if (!user) {
    return;
  }
  storage_.record_heartbeat(device.device_id, now_seconds(), *user);
  send_data(response, Json::object());
}

void ServerApp::handle_abnormal(const httplib::Request& request, httplib::Response& response) {
  const auto call = agent_call(request, response);
  if (!call) {
    return;
  }
  const Device& device = call->device;
  const Json& body = call->body;
  const auto type = text_member(body, "event_type", true, 64, response);
  if (!type) {
    return;
  }
  if (type->empty()) {
    send_error(response, 400, "event_type is empty");
    return;
  }
  const auto detail = text_member(body, "detail", false, kMaxDetailLength, response);
  if (!detail) {
    return;
  }
  storage_.add_abnormal_event(device.device_id, *type, *detail, now_seconds());
  // Only the type goes to the log; the detail, up to 4096 bytes, goes to the storage and from
  // there to the parent's overview.
  server_log().warning("Abnormal event from " + device.device_id + ": " + log_excerpt(*type));
  send_data(response, Json::object());
}

void ServerApp::handle_extension_request(const httplib::Request& request,
                                         httplib::Response& response) {
  const auto call = agent_call(request, response);
  if (!call) {
    return;
  }
  const Device& device = call->device;
  const Json& body = call->body;
  const auto minutes = whole_member(body, "requested_minutes", 1, kMaxExtensionMinutes, response);
  if (!minutes) {
    return;
  }
  // The request is filed under the service day on which it arrives: one sent at 16:30 UTC is at
  // 00:30 in UTC+8 and carries the next date.
  const std::int64_t id =
      storage_.add_extension_request(device.device_id, service_clock(settings_.now()).day,
                                     static_cast<int>(*minutes), now_seconds());
  server_log().info("Extension request " + std::to_string(id) + " from " + device.device_id + ": " +
                    std::to_string(*minutes) + " minutes");
  send_data(response, Json{{"request_id", id}});
}

void ServerApp::handle_extension_status(const httplib::Request& request,
                                        httplib::Response& response) {
  const auto device = calling_device(request, response);
  if (!device) {
    return;
  }
  // The newest request speaks for the device, as the agent follows one request at a time.
  const auto newest = storage_.extension_requests(std::nullopt, device->device_id, 1);
  // "none" is the answer for a device that has made no request. A pending and a denied request
  // both keep approved false with 0 minutes, so only status tells them apart.
  Json data = Json{{"approved", false}, {"approved_minutes", 0}, {"status", "none"}};
  if (!newest.empty()) {
    const ExtensionRequest& last = newest.front();
    data["status"] = extension_status_name(last.status);
    if (last.status == ExtensionStatus::approved) {
      data["approved"] = true;
      data["approved_minutes"] = last.granted_minutes;
    }
  }
  send_data(response, std::move(data));
}

// --- Passwords and sessions -----------------------------------------------------------------

bool ServerApp::password_accepted(const httplib::Request& request, httplib::Response& response,
                                  const std::string& password) {
  // Failures are counted per remote address, and both login routes come through here, so they
  // share one count. Requests without an address share the entry "unknown".
  const std::string client = request.remote_addr.empty() ? "unknown" : request.remote_addr;
  const std::int64_t now = now_seconds();
  // The wait is checked before the password: while it lasts, even the right password gets a 429,
  // and no costly hash is computed. An attempt refused this way is not recorded, so it does not
  // lengthen the wait.
  const std::int64_t wait = login_wait_seconds(storage_.login_failures(client), now);
  if (wait > 0) {
    response.set_header("Retry-After", std::to_string(wait));
    send_error(response, 429,
               "too many wrong passwords; try again in " + std::to_string(wait) + " s");
    return false;
  }
  const std::optional<std::string> hash = storage_.admin_password_hash();
  // The slow verification stands last and is skipped for an empty password or when no hash is
  // stored. Until an administrator password is set, each attempt therefore fails as a wrong one.
  if (password.empty() || !hash || !verify_password(password, *hash)) {
    storage_.record_login_failure(client, now);
    server_log().warning("Wrong administrator password from " + log_excerpt(client));
    send_error(response, 401, "wrong password");
    return false;
  }
  // A success wipes the count, so later mistakes start again with the free attempts.
  storage_.clear_login_failures(client);
  return true;
}

// Only confirms the password: no session or cookie is made, unlike in handle_parent_login.
void ServerApp::handle_admin_login(const httplib::Request& request, httplib::Response& response) {
  const auto body = object_body(request, response);
  if (!body) {
    return;
  }
  const auto user = text_member(*body, "username", true, kMaxNameLength, response);
  if (!user) {
    return;
  }
  const auto password = text_member(*body, "password", true, 1024, response);
  if (!password) {
    return;
  }
  // Another name gets the same status and text as a wrong password.
  if (*user != "admin") {
    send_error(response, 401, "wrong password");
    return;
  }
  if (password_accepted(request, response, *password)) {
    send_data(response, Json::object());
  }
}

// Finds the session behind the cookie, or answers 401. Handlers that alter something pass change
// as true and then also need the CSRF token, with a 403 if it does not match; handlers that only
// read pass false.
std::optional<Session> ServerApp::parent_session(const httplib::Request& request,
                                                 httplib::Response& response, bool change) {
  const std::optional<std::string> token = cookie_value(request, kSessionCookie);
  std::optional<Session> session;
  // Issued tokens have 64 characters; the bound keeps oversized cookies from being hashed and
  // looked up.
  if (token && !token->empty() && token->size() <= 128) {
    // The storage is keyed by the token's hash, so the cookie's value has to be hashed the same
    // way as at login.
    session = storage_.session(token_hash(*token), now_seconds());
  }
  if (!session) {
    send_error(response, 401, "not signed in");
    return std::nullopt;
  }
  // A browser attaches the cookie by itself, even to a request that another site caused, but that
  // site cannot read the session's CSRF token to put it into the header.
  if (change && !same_secret(request.get_header_value("X-CSRF-Token"), session->csrf_token)) {
    send_error(response, 403, "the request lacks the page's CSRF token");
    return std::nullopt;
  }
  return session;
}

void ServerApp::handle_parent_login(const httplib::Request& request, httplib::Response& response) {
  const auto body = object_body(request, response);
  if (!body) {
    return;
  }
  const auto password = text_member(*body, "password", true, 1024, response);
  if (!password || !password_accepted(request, response, *password)) {
    return;
  }
  // The token leaves the server only in the cookie, and the storage gets just its hash, so it
  // cannot be shown again later. The CSRF token is stored as it is, because handle_parent_session
  // has to hand it out.
  const std::string token = random_hex(32);
  const std::string csrf = random_hex(16);
  storage_.create_session(token_hash(token), csrf,
                          now_seconds() + settings_.session_lifetime.count());
  // HttpOnly keeps the token from the page's script, which therefore gets the CSRF token in the
  // body. Max-Age is the same lifetime as the stored expiry, so cookie and session end together.
  std::string cookie = std::string(kSessionCookie) + "=" + token +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                       std::to_string(settings_.session_lifetime.count());
  // Set only under TLS: browsers generally do not keep or send a Secure cookie over plain HTTP,
  // and the login would be lost.
  if (settings_.tls) {
    cookie += "; Secure";
  }
  response.set_header("Set-Cookie", cookie);
  server_log().info("Parent signed in from " + log_excerpt(request.remote_addr));
  send_data(response, Json{{"csrf_token", csrf}});
}

void ServerApp::handle_parent_logout(const httplib::Request& request, httplib::Response& response) {
  if (!parent_session(request, response, true)) {
    return;
  }
  // parent_session has just accepted this cookie, so it is present; value_or only covers the type.
  storage_.delete_session(token_hash(cookie_value(request, kSessionCookie).value_or("")));
  // Max-Age=0 makes the browser drop the cookie. The name and path have to equal those set at
  // login, or the old cookie would stay.
  response.set_header("Set-Cookie", std::string(kSessionCookie) +
                                        "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                        (settings_.tls ? "; Secure" : ""));
  send_data(response, Json::object());
}

// Gives a page that still has its cookie the existing CSRF token again, for instance after a
// reload, without a new login.
void ServerApp::handle_parent_session(const httplib::Request& request,
                                      httplib::Response& response) {
  const auto session = parent_session(request, response, false);
  if (session) {
    send_data(response, Json{{"csrf_token", session->csrf_token}});
  }
}

void ServerApp::handle_overview(const httplib::Request& request, httplib::Response& response) {
  if (!parent_session(request, response, false)) {
    return;
  }
  const UtcTime now = settings_.now();
  const std::int64_t now_s = now_seconds();
  const ServiceClock clock = service_clock(now);
  // Six days back and today make seven: for 2024-05-10 the week starts on 2024-05-04.
  const std::string week_start = day_before(clock.day, 6);
  Json devices = Json::array();
  // Filled in the loop over the devices and read by the two lists after it, so that loop has to
  // run first.
  std::map<std::string, std::string> names;
  for (const Device& device : storage_.devices()) {
    names[device.device_id] = device.device_name;
    const DevicePolicy policy = storage_.policy(device.device_id);
    const auto week = storage_.usage_between(device.device_id, week_start, clock.day);
    const auto today = week.find(clock.day);
    // week has entries only for days with stored usage, so a missing day counts as 0 minutes here
    // and in the loop below.
    const DayVerdict verdict = decide_day(policy, clock, today == week.end() ? 0.0 : today->second,
                                          storage_.granted_minutes(device.device_id, clock.day));
    Json days = Json::array();
    // Runs from the oldest day to today and adds an entry for each, so the page gets seven days in
    // order even when the device was not used.
    for (int back = 6; back >= 0; --back) {
      const std::string day = day_before(clock.day, back);
      const auto found = week.find(day);
      days.push_back({{"day", day}, {"minutes", found == week.end() ? 0.0 : found->second}});
    }
    // A device without any heartbeat counts as offline. The limit is inclusive: a heartbeat
    // exactly online_within seconds old still counts.
    const bool online = device.last_heartbeat_at &&
                        now_s - *device.last_heartbeat_at <= settings_.online_within.count();
    // Json reads a list of pairs that each begin with a text as an object, which is what the
    // nested braces rely on. The remaining minutes are passed on as decide_day gave them, without
    // the rounding of policy_answer.
    devices.push_back({
        {"device_id", device.device_id},
        {"device_name", device.device_name},
        {"target_username", device.target_username},
        {"online", online},
        {"last_heartbeat",
         device.last_heartbeat_at ? Json(iso_of(*device.last_heartbeat_at)) : Json(nullptr)},
        {"today",
         {{"used_minutes", verdict.used_minutes},
          {"daily_limit", policy.daily_limit},
          {"granted_minutes", verdict.granted_minutes},
          {"remaining_minutes", verdict.remaining_minutes},
          {"is_over_limit", verdict.is_over_limit},
          {"is_in_allowed_period", verdict.is_in_allowed_period}}},
        {"week", std::move(days)},
        {"policy", policy_to_json(policy)},
    });
  }
  Json pending = Json::array();
  for (const ExtensionRequest& request_row :
       storage_.extension_requests(ExtensionStatus::pending, "", kListLimit)) {
    // names[...] adds an empty name for a device that is not in the map, so the entry still goes
    // out, with an empty device_name.
    pending.push_back({{"id", request_row.id},
                       {"device_id", request_row.device_id},
                       {"device_name", names[request_row.device_id]},
                       {"day", request_row.day},
                       {"requested_minutes", request_row.requested_minutes},
                       {"requested_at", iso_of(request_row.requested_at)}});
  }
  Json events = Json::array();
  for (const AbnormalEvent& event : storage_.abnormal_events(kListLimit)) {
    events.push_back({{"id", event.id},
                      {"device_id", event.device_id},
                      {"device_name", names[event.device_id]},
                      {"event_type", event.event_type},
                      {"detail", event.detail},
                      {"received_at", iso_of(event.received_at)}});
  }
  send_data(response, Json{{"service_day", clock.day},
                           {"devices", std::move(devices)},
                           {"pending", std::move(pending)},
                           {"events", std::move(events)}});
}

void ServerApp::handle_set_policy(const httplib::Request& request, httplib::Response& response) {
  if (!parent_session(request, response, true)) {
    return;
  }
  const std::string device_id = request.matches[1];
  // The device is looked up before the body is read, so an unknown id gives a 404 whatever the
  // body holds.
  if (!storage_.device_by_id(device_id)) {
    send_error(response, 404, "no such device");
    return;
  }
  const auto body = object_body(request, response);
  if (!body) {
    return;
  }
  // The stored policy is the base, so the page may send only what changes: {"dry_run": false}
  // leaves the other members as they are. Nothing is stored unless the whole body was accepted.
  Result<DevicePolicy> policy = policy_from_json(*body, storage_.policy(device_id));
  if (!policy) {
    send_error(response, 400, policy.error());
    return;
  }
  storage_.set_policy(device_id, policy.value());
  server_log().info("Policy of " + device_id + " changed");
  // Answers with the full resulting policy and not just the members that were sent.
  send_data(response, policy_to_json(policy.value()));
}

void ServerApp::handle_decide_extension(const httplib::Request& request,
                                        httplib::Response& response, ExtensionStatus decision) {
  if (!parent_session(request, response, true)) {
    return;
  }
  // The route admits only 1 to 18 digits, so the conversion neither fails nor overflows.
  const std::int64_t id = std::stoll(request.matches[1]);
  int minutes = 0;
  // Only an approval needs a body. The minutes granted are the parent's own figure from 1 to 240
  // and are not compared with what was requested; a denial is stored with 0.
  if (decision == ExtensionStatus::approved) {
    const auto body = object_body(request, response);
    if (!body) {
      return;
    }
    const auto granted = whole_member(*body, "minutes", 1, kMaxExtensionMinutes, response);
    if (!granted) {
      return;
    }
    minutes = static_cast<int>(*granted);
  }
  // The storage refuses both an unknown request and one already decided. The second lookup tells
  // them apart: 409 if the request exists, 404 if it does not.
  if (!storage_.decide_extension(id, decision, minutes, now_seconds())) {
    const bool known = storage_.extension_request(id).has_value();
    send_error(response, known ? 409 : 404,
               known ? "the request was decided already" : "no such request");
    return;
  }
  server_log().info(
      "Extension request " + std::to_string(id) + " " + extension_status_name(decision) +
      (decision == ExtensionStatus::approved ? ": " + std::to_string(minutes) + " minutes"
                                             : std::string()));
  send_data(response, Json{{"id", id}, {"status", extension_status_name(decision)}});
}

// --- Releases -------------------------------------------------------------------------------

void ServerApp::handle_release_file(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1];
  // The route's pattern only keeps slashes out; the stricter test on the characters is made here,
  // before the name becomes part of a path.
  if (!is_plain_release_name(name)) {
    send_error(response, 404, "no such file");
    return;
  }
  const std::filesystem::path file = *settings_.releases / name;
  // With an error_code the filesystem calls report failure instead of throwing, so a missing file
  // becomes a 404 and not the 500 of the exception handler.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    send_error(response, 404, "no such file");
    return;
  }
  const auto size = std::filesystem::file_size(file, error);
  // The library reads the content after this function has returned, so the stream must outlive it.
  // It is shared because the library stores the callback in a copyable std::function, and a file
  // stream cannot be copied.
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  // Also covers a failed file_size, whose result must not be used as the content length.
  if (error || !*stream) {
    send_error(response, 404, "no such file");
    return;
  }
  // The length test keeps the subtraction from wrapping on short names; with > 5, something has to
  // stand before ".json".
  const bool manifest = name.size() > 5 && name.substr(name.size() - 5) == ".json";
  // The library calls the provider again until the announced size has been sent. Each call gives
  // at most 65536 bytes: a file of 150000 goes out as 65536, 65536 and 18928.
  response.set_content_provider(
      static_cast<std::size_t>(size), manifest ? "application/json" : "application/octet-stream",
      [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[65536];
        // Seeks on each call because the library names the offset it wants, which need not be 0 at
        // the start when a client asks for a range.
        stream->seekg(static_cast<std::streamoff>(offset));
        const std::size_t wanted = std::min(length, sizeof buffer);
        stream->read(buffer, static_cast<std::streamsize>(wanted));
        const std::streamsize got = stream->gcount();
        // Nothing could be read although bytes are still due, for instance because the file became
        // shorter. Returning false ends the transfer, where true without progress would have the
        // library ask again.
        if (got <= 0) {
          return false;
        }
        return sink.write(buffer, static_cast<std::size_t>(got));
      });
}

}  // namespace halvenor::server
