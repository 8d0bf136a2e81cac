/*
 * Gathers a streamed answer in memory under a size bound and a deadline. `send` gives `exchange` a
 * callback that appends each chunk to a local body. Once the exchange succeeds, that body moves
 * into the returned response.
 */
#include "platform/http.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace halvenor::platform {

namespace {

ExchangingHttpClient::Deadline deadline_for(double timeout_seconds) {
  constexpr double kLongest = 24.0 * 60 * 60;  // keeps the conversion below in range
  double seconds = timeout_seconds > 0 ? timeout_seconds : 0.001;  // NaN included
  // The default 10 s ends the exchange 30 s from now; zero, negative or NaN ends it after 3 ms.
  seconds = std::min(seconds * HttpClient::WHOLE_EXCHANGE_TIMEOUTS, kLongest);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

Result<HttpResponse> ExchangingHttpClient::send(const HttpRequest& request) {
  std::string body;
  bool too_large = false;
  // Checked before anything is appended, so no more than the bound is ever held.
  const std::function<bool(std::string_view)> collect = [&](std::string_view chunk) {
    // `body` never exceeds the bound, so this subtraction cannot wrap.
    if (chunk.size() > MAX_ANSWER_BYTES - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto result = exchange(request, collect, deadline_for(request.timeout_seconds));
  // Tested before `result`, since the abort itself fails the exchange as cancelled, which would
  // hide the real reason.
  if (too_large) {
    return Result<HttpResponse>::failure(
        "the answer is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes and was refused");
  }
  if (!result) {
    return result;
  }
  HttpResponse response = std::move(result).value();
  response.body = std::move(body);
  return Result<HttpResponse>::success(std::move(response));
}

}  // namespace halvenor::platform
