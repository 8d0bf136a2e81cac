// The platform's HTTP client (libcurl on Linux, WinHTTP on Windows) against the in-process
// backend double (and the double itself): real sockets on 127.0.0.1, nothing leaves the machine.
// The TLS case needs a TLS server, which only the Linux build has: linux/http_tls_linux_test.cpp.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/this_system.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/bytes.h"
#include "support/sockets.h"

namespace halvenor {
namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using testing::BackendDouble;
using testing::ChaosSettings;
using testing::Fault;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Puts error texts into one case before they are searched, because the client behind HttpClient
// differs by platform and so may its wording. The lambda takes unsigned char since std::tolower is
// undefined for negative values, which a plain char above 127 can be.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Sets just the status and the body; the other fields keep their defaults. A test that needs a
// delay, pieces, headers or a closed connection changes them on the returned copy before it hands
// the answer to the double.
ScriptedAnswer reply(int status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// Bytes of every value, so that any text handling on the way (NUL, high bit) shows up.
std::string binary_body(std::size_t size) {
  return testing::pseudo_random_bytes(size, 12345);
}

// GoogleTest builds a new fixture object for each test, so scripts, recorded requests and chaos
// settings never carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // The path is appended to the double's URL exactly as given, with no escaping and no added
  // slash, so it must begin with "/". PathIsSentAsWritten depends on this.
  HttpRequest request(std::string method, const std::string& path, double timeout = 5.0) const {
    HttpRequest result;
    result.method = std::move(method);
    result.url = backend.url() + path;
    result.timeout_seconds = timeout;
    return result;
  }

  // Declared before the client, so it is destroyed after it: the client is gone before the server
  // it talks to.
  BackendDouble backend;
  std::unique_ptr<HttpClient> client = platform::make_http_client();
};

// --- What goes out arrives exactly -------------------------------------------------------------

struct ExchangeCase {
  // Becomes the last part of the test's name through the generator at the instantiation.
  // GoogleTest accepts only letters, digits and underscores there, and the names within one suite
  // must differ.
  const char* name;
  const char* method;
  std::string body;
  std::string expected_response_body;  // HEAD gets the status but never a body
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExchangeCase. Without it a parameter is printed as the raw bytes of the struct, pointers
// included.
void PrintTo(const ExchangeCase& c, std::ostream* out) {
  *out << c.name;
}

class HttpExchangeTest : public HttpClientTest,
                         public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(HttpExchangeTest, MethodPathHeadersAndBodyArriveExactly) {
  const ExchangeCase& c = GetParam();
  // The script is registered under the path alone while the request below carries a query, so the
  // 200 also shows that the double matches routes without the query.
  backend.answer(c.method, "/api/agent/report", reply(200, "{\"accepted\":true}"));

  HttpRequest sent = request(c.method, "/api/agent/report?since=2024-01-01T00:00:00Z");
  // The empty value is deliberate: libcurl, for one, drops a header given as a name and a colon
  // with nothing after it, so a client has to treat that case specially.
  sent.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"X-Hardware-ID", "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
                  {"Authorization", "Bearer a.b.c"},
                  {"X-Empty", ""},
                  {"Accept", "application/json"}};
  sent.body = c.body;
  auto result = client->send(sent);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().status, 200);
  EXPECT_EQ(result.value().body, c.expected_response_body);

  // Exactly one recorded request also means that the client neither repeated the exchange nor
  // probed the server first.
  auto arrived = backend.requests();
  ASSERT_EQ(arrived.size(), 1u);
  const RecordedRequest& got = arrived[0];
  EXPECT_EQ(got.method, c.method);
  EXPECT_EQ(got.path, "/api/agent/report");
  EXPECT_EQ(got.query, "since=2024-01-01T00:00:00Z");
  EXPECT_EQ(got.body.size(), c.body.size());
  // Compared inside EXPECT_TRUE, not with EXPECT_EQ, so that a mismatch does not print a megabyte
  // of binary data. The size check before it tells a cut body from a changed one.
  EXPECT_TRUE(got.body == c.body) << "bodies differ";

  // Ours, in our order and with our values; whatever the client adds around them does not matter.
  Headers ours;
  // Names are compared with their case, so a client that rewrote "X-Hardware-ID" in lower case
  // would fail. Each match is kept, duplicates too: if the client added an Accept of its own
  // beside ours, the list would have six entries against the five sent.
  for (const auto& header : got.headers) {
    for (const auto& wanted : sent.headers) {
      if (header.first == wanted.first) {
        ours.push_back(header);
      }
    }
  }
  EXPECT_EQ(ours, sent.headers);
  // libcurl can add "Expect: 100-continue" to large uploads by itself, and then waits for an
  // interim answer before it sends the body. The binary case, with 1048576 + 4096 = 1052672 bytes,
  // is the one most likely to bring that out.
  EXPECT_FALSE(got.header("Expect").has_value()) << "no 100-continue round trip";
}

// The non-ASCII text is spelled as UTF-8 bytes, so it does not depend on the encoding the compiler
// assumes for the source. The binary body is larger than the 1 MiB that send accepts in an answer,
// which shows that this bound does not apply to what goes out.
INSTANTIATE_TEST_SUITE_P(
    HttpMethods, HttpExchangeTest,
    ::testing::Values(
        ExchangeCase{"Get", "GET", "", "{\"accepted\":true}"},
        ExchangeCase{
            "PostUtf8Json", "POST",
            "{\"child\":\"Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC\",\"app\":\"\xF0\x9F\x8E\xAE\","
            "\"minutes\":42}",
            "{\"accepted\":true}"},
        ExchangeCase{"PostBinaryWithNul", "POST", binary_body((1 << 20) + 4096),
                     "{\"accepted\":true}"},
        ExchangeCase{"PostEmpty", "POST", "", "{\"accepted\":true}"},
        ExchangeCase{"Put", "PUT", "{\"state\":\"locked\"}", "{\"accepted\":true}"},
        ExchangeCase{"Patch", "PATCH", "{\"a\":1}", "{\"accepted\":true}"},
        ExchangeCase{"Delete", "DELETE", "", "{\"accepted\":true}"},
        ExchangeCase{"Head", "HEAD", "", ""}),
    [](const ::testing::TestParamInfo<ExchangeCase>& test) { return test.param.name; });

// HTTP libraries like to tidy a path: libcurl removes "/../" and "/./" unless told otherwise. A
// doubled slash must not collapse either, and "%2F" must not turn into a separator. No route is
// scripted, so these requests get the double's 404, which still counts as a successful exchange.
TEST_F(HttpClientTest, PathIsSentAsWritten) {
  for (const std::string path : {"//api/agent/policy", "/api/../agent", "/api/./x", "/a%2Fb"}) {
    SCOPED_TRACE(path);
    // The record grows over the whole test, so without this the second path would already find two
    // requests and fail the count below.
    backend.clear_requests();
    auto result = client->send(request("GET", path));
    ASSERT_TRUE(result.ok()) << result.error();
    auto arrived = backend.requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].path, path);
  }
}

// --- Any status is a response ------------------------------------------------------------------

TEST_F(HttpClientTest, EveryStatusComesBackWithItsBody) {
  struct Case {
    int status;
    std::string body;
  };
  // An error status must come back as an ok result with its body, not as a failure, so that
  // callers can tell a server that said no from one that could not be reached. The 204 case has an
  // empty body because that status never carries one.
  for (const Case& c : {Case{200, "{\"ok\":1}"}, Case{201, "{\"id\":7}"}, Case{204, ""},
                        Case{404, "{\"error\":\"no such device\"}"}, Case{500, "<html>boom</html>"},
                        Case{503, "{\"retry\":true}"}}) {
    SCOPED_TRACE(c.status);
    // Each status gets a route of its own, so no case can be answered by the script of the one
    // before it.
    const std::string path = "/status/" + std::to_string(c.status);
    backend.answer("GET", path, reply(c.status, c.body));
    auto result = client->send(request("GET", path));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().status, c.status);
    EXPECT_EQ(result.value().body, c.body);
  }
}

// Other tests lean on this default: PathIsSentAsWritten sends to unscripted paths, and the
// sequence test recognises an unscripted method by its 404.
TEST_F(HttpClientTest, UnscriptedRouteIs404WithEmptyObject) {
  auto result = client->send(request("GET", "/nothing/here"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().status, 404);
  EXPECT_EQ(result.value().body, "{}");
}

// --- Failures ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, RefusedConnectionIsAReadableFailure) {
  // The double goes down before the request is built, so this also needs backend.url() to keep
  // giving the address while the double is down.
  backend.go_down();
  auto result = client->send(request("GET", "/api/agent/policy"));
  ASSERT_FALSE(result.ok());
  // The search is for the fragment "connect", which matches "Connection refused" as well as "could
  // not connect", so each platform can word the failure in its own way.
  EXPECT_NE(lowercase(result.error()).find("connect"), std::string::npos) << result.error();
}

TEST_F(HttpClientTest, PortNobodyListensOnIsAFailure) {
  std::string url;
  {
    // The inner scope destroys this double before the URL is used. What remains is a well-formed
    // address whose port was open a moment ago and has no listener now.
    BackendDouble gone;
    url = gone.url() + "/api/agent/policy";
  }
  HttpRequest sent;
  sent.url = url;
  sent.timeout_seconds = 2;
  auto result = client->send(sent);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
}

TEST_F(HttpClientTest, BadUrlFailsWithoutTraffic) {
  const std::string host_port = "127.0.0.1:" + std::to_string(backend.port());
  // Without a scheme a client may guess http and reach the double; none of these may.
  const std::vector<std::string> urls = {std::string(),
                                         "/api/agent/policy",
                                         host_port + "/api/agent/policy",
                                         "http:///api/agent/policy",
                                         "ftp://" + host_port + "/api/agent/policy",
                                         "http://" + host_port + "/api\r\nX-Injected: 1"};
  // The last two addresses name the double's real port, so a client that ignored the scheme, or
  // sent the line break as part of the request line, would leave a record there. The same holds
  // for the address without a scheme.
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    HttpRequest sent;
    sent.url = url;
    sent.timeout_seconds = 2;
    auto result = client->send(sent);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
  }
  // Checked once after the loop, which is enough: nothing clears the record in between, so a
  // request from any of the addresses would still be in it.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  HttpRequest sent = request("GET", "/api/agent/policy");
  // Written out as it stands, this value would end its own line and start a second header. The
  // client has to refuse it rather than strip or send it, and the empty record below shows that
  // nothing went out.
  sent.headers = {{"X-Hardware-ID", "abc\r\nX-Injected: 1"}};
  auto result = client->send(sent);
  ASSERT_FALSE(result.ok());
  // A header can hold a credential, as the Authorization header in the exchange test does, and
  // error texts tend to end up in logs.
  EXPECT_EQ(result.error().find("abc"), std::string::npos) << "header values stay out of errors";
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(HttpClientTest, StalledAnswerTimesOutLongBeforeItWouldCome) {
  ScriptedAnswer late = reply(200, "{}");
  late.delay = 20s;  // the double cuts the wait short when the test ends
  backend.answer("GET", "/api/agent/policy", late);

  // A steady clock, so that an adjustment of the system time during the wait cannot change the
  // measured duration.
  const auto start = std::chrono::steady_clock::now();
  auto result = client->send(request("GET", "/api/agent/policy", 1.0));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(result.ok());
  const std::string error = lowercase(result.error());
  EXPECT_TRUE(error.find("timeout") != std::string::npos ||
              error.find("timed out") != std::string::npos)
      << result.error();
  // The limit lies between the 1 s time-out and the 20 s delay: wide enough for a busy machine,
  // yet only half the time a client without a time-out would have to wait.
  EXPECT_LT(elapsed, 10s);
}

TEST_F(HttpClientTest, SlowButMovingAnswerIsNotCut) {
  ScriptedAnswer trickle = reply(200, binary_body(5 * 1024));
  // 5 * 1024 bytes in pieces of 1024 make five pieces with four pauses between them, hence 4 * 600
  // ms = 2.4 s. Each single pause stays below the 1 s time-out, so for a download the time-out
  // must limit a wait without data, not the whole transfer.
  trickle.piece_size = 1024;
  trickle.piece_pause = 600ms;  // 2.4 s in all, well past the 1 s time-out
  backend.answer("GET", "/downloads/update.bin", trickle);

  std::string received;
  auto result =
      client->download(request("GET", "/downloads/update.bin", 1.0), [&](std::string_view chunk) {
        received.append(chunk);
        return true;
      });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(received, trickle.body);
}

// --- The bounds of send: size and the whole exchange's time ------------------------------------

const std::string kTooLarge = "the answer is larger than 1048576 bytes and was refused";

// With kept set, send must return the whole body; otherwise it must fail with exactly the text of
// kTooLarge and not hand over a shortened body as a success.
struct AnswerSizeCase {
  const char* name;
  std::size_t size;
  bool kept;
};

void PrintTo(const AnswerSizeCase& c, std::ostream* out) {
  *out << c.name;
}

class HttpAnswerSizeTest : public HttpClientTest,
                           public ::testing::WithParamInterface<AnswerSizeCase> {};

// The bound is inclusive: 1 << 20 = 1048576 bytes are returned and 1048577 are refused. The two
// neighbouring cases catch a comparison that is off by one.
TEST_P(HttpAnswerSizeTest, SendKeepsAnswersUpToOneMebibyte) {
  const AnswerSizeCase& c = GetParam();
  const std::string body = binary_body(c.size);
  backend.answer("GET", "/api/agent/policy", reply(200, body));

  auto result = client->send(request("GET", "/api/agent/policy"));

  if (c.kept) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().status, 200);
    EXPECT_TRUE(result.value().body == body) << "received " << result.value().body.size();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kTooLarge);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bound, HttpAnswerSizeTest,
    ::testing::Values(AnswerSizeCase{"Empty", 0, true}, AnswerSizeCase{"Small", 300, true},
                      AnswerSizeCase{"ExactlyOneMebibyte", std::size_t{1} << 20, true},
                      AnswerSizeCase{"OneByteMore", (std::size_t{1} << 20) + 1, false},
                      AnswerSizeCase{"ThreeMebibytes", std::size_t{3} << 20, false}),
    [](const ::testing::TestParamInfo<AnswerSizeCase>& test) { return test.param.name; });

TEST_F(HttpClientTest, FiftyMegabyteAnswerIsRefusedWithoutBeingRead) {
  ChaosSettings huge;
  // A rate of 1.0 with a single fault in the mix makes that fault certain for each request, so no
  // route has to be scripted. The other chaos tests for one fault use the same recipe.
  huge.rate = 1.0;
  huge.mix = {Fault::huge_body};
  backend.start_chaos(huge);
  const auto peak_before = testing::peak_memory_bytes();

  auto result = client->send(request("GET", "/api/agent/policy"));

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTooLarge);
  // The client stopped reading: the double could not hand over the whole body.
  ASSERT_TRUE(backend.wait_until_idle(60s));
  // The double counts an answer as accepted when a whole 200 went out, so zero means the transfer
  // was broken off. The wait before it matters: send returns as soon as it refuses, while the
  // double may still be busy writing.
  EXPECT_EQ(backend.counts().paths["/api/agent/policy"].accepted, 0u);
  const auto peak_after = testing::peak_memory_bytes();
  // The measurement is optional, and the check is skipped where the system gives none. The double
  // runs in this same process, so its own buffers count towards the 16 MiB as well, which is far
  // less than the whole answer would take.
  if (peak_before && peak_after) {
    EXPECT_LT(*peak_after - *peak_before, std::size_t{16} << 20)
        << "the peak grew from " << *peak_before << " to " << *peak_after << " bytes";
  }
}

TEST_F(HttpClientTest, DownloadHasNoSizeBound) {
  ChaosSettings huge;
  huge.rate = 1.0;
  huge.mix = {Fault::huge_body};
  // 8 << 20 = 8388608 bytes, eight times what send would accept. The callback only adds up the
  // sizes, so the test does not hold the body in memory itself.
  huge.huge_body_bytes = std::size_t{8} << 20;
  backend.start_chaos(huge);

  std::size_t received = 0;
  auto result =
      client->download(request("GET", "/downloads/update.bin"), [&](std::string_view chunk) {
        received += chunk.size();
        return true;
      });

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(received, huge.huge_body_bytes);
}

// A server that keeps an answer moving one byte at a time never lets a single wait run out; the
// whole exchange must end anyway, or it holds the agent's loop for ever. Both the head and the
// body are tried: a client could bound one and not the other.
struct TrickleCase {
  // Names the test only; head_too picks the source of the trickle. When it is set, the chaos mode
  // drips the head as well; when it is not, a scripted answer drips just its body.
  const char* name;
  bool head_too;
};

void PrintTo(const TrickleCase& c, std::ostream* out) {
  *out << c.name;
}

class HttpTrickleTest : public HttpClientTest, public ::testing::WithParamInterface<TrickleCase> {};

// With a time-out of 1 s, three time-outs come to 3 s. Time-outs on single waits cannot end either
// case, because a byte arrives every 250 ms, so the client needs a limit on the exchange as a
// whole.
TEST_P(HttpTrickleTest, SendEndsAtThreeTimeoutsWhateverTheServerKeepsSending) {
  if (GetParam().head_too) {
    ChaosSettings trickle;
    trickle.rate = 1.0;
    trickle.mix = {Fault::trickle};
    trickle.trickle_pause = 250ms;  // four bytes a second: no single wait of 1 s runs out
    trickle.trickle_head = true;
    backend.start_chaos(trickle);
  } else {
    // 100000 pieces of one byte with 250 ms between them take about 25000 s, nearly seven hours,
    // so the server cannot finish by itself while the test waits.
    ScriptedAnswer endless = reply(200, std::string(100000, ' '));
    endless.piece_size = 1;
    endless.piece_pause = 250ms;
    backend.answer("GET", "/api/agent/policy", endless);
  }

  // Runs on another thread so that the test can notice a send that never returns. The 120 s are a
  // guard against hanging, not the bound under test.
  auto pending = std::async(std::launch::async,
                            [&] { return client->send(request("GET", "/api/agent/policy", 1.0)); });
  if (pending.wait_for(120s) != std::future_status::ready) {
    // Must come before FAIL, which returns from the test: the destructor of a future from
    // std::async waits for its task, so leaving with the trickle still running would hang right
    // there.
    backend.go_down();  // cuts the trickle, so that the call returns and the test can end
    FAIL() << "send was still receiving the trickle after 120 s";
  }
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  const std::string error = lowercase(result.error());
  EXPECT_TRUE(error.find("timeout") != std::string::npos ||
              error.find("timed out") != std::string::npos)
      << result.error();
}

INSTANTIATE_TEST_SUITE_P(Trickle, HttpTrickleTest,
                         ::testing::Values(TrickleCase{"HeadAndBody", true},
                                           TrickleCase{"BodyOnly", false}),
                         [](const ::testing::TestParamInfo<TrickleCase>& test) {
                           return test.param.name;
                         });

TEST_F(HttpClientTest, DroppedConnectionIsAFailure) {
  ScriptedAnswer drop;
  // The double takes in the request, records it and then closes without answering, so the client
  // cannot know whether the server acted on it.
  drop.close_connection = true;
  backend.answer("POST", "/api/agent/usage", drop);

  HttpRequest sent = request("POST", "/api/agent/usage");
  sent.body = "{\"minutes\":5}";
  auto result = client->send(sent);

  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
  // The count also rules out a silent second attempt. Repeating a POST after a lost answer could
  // make a server book the same minutes twice.
  EXPECT_EQ(backend.requests_to("/api/agent/usage").size(), 1u) << "it did arrive";
}

// --- Redirects ---------------------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectIsFollowed) {
  ScriptedAnswer moved = reply(302, "");
  // An absolute address here and a bare path in the loop test below, so both forms of Location are
  // followed.
  moved.headers = {{"Location", backend.url() + "/api/v2/agent/policy"}};
  backend.answer("GET", "/api/agent/policy", moved);
  backend.answer("GET", "/api/v2/agent/policy", reply(200, "{\"policy\":2}"));

  auto result = client->send(request("GET", "/api/agent/policy"));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().status, 200);
  EXPECT_EQ(result.value().body, "{\"policy\":2}");
  EXPECT_EQ(backend.requests_to("/api/agent/policy").size(), 1u);
  EXPECT_EQ(backend.requests_to("/api/v2/agent/policy").size(), 1u);
}

TEST_F(HttpClientTest, RedirectLoopEndsInAFailure) {
  ScriptedAnswer loop = reply(302, "");
  loop.headers = {{"Location", "/loop"}};
  backend.answer("GET", "/loop", loop);

  auto result = client->send(request("GET", "/loop"));

  ASSERT_FALSE(result.ok());
  EXPECT_NE(lowercase(result.error()).find("redirect"), std::string::npos) << result.error();
  // Eleven is the first request plus ten redirects followed. The error has to name the redirect,
  // so that a loop can be told from a server that is down.
  EXPECT_LE(backend.requests_to("/loop").size(), 11u) << "a sane number of hops";
}

// --- Downloads ---------------------------------------------------------------------------------

TEST_F(HttpClientTest, DownloadStreamsTheBodyInChunks) {
  const std::string body = binary_body(1 << 20);
  ScriptedAnswer file = reply(200, body);
  file.content_type = "application/octet-stream";
  backend.answer("GET", "/downloads/update.bin", file);

  std::string received;
  int chunks = 0;
  auto result =
      client->download(request("GET", "/downloads/update.bin"), [&](std::string_view chunk) {
        ++chunks;
        received.append(chunk);
        return true;
      });

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().status, 200);
  EXPECT_TRUE(result.value().body.empty()) << "streamed, not kept";
  // More than one call for 1 MiB shows that data is handed on while it arrives; a client that
  // collected the body first could pass the content check with a single call.
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(received == body) << "received " << received.size() << " bytes";
}

TEST_F(HttpClientTest, DownloadStopsWhenTheCallbackSaysSo) {
  // 4 MiB is far more than one chunk is expected to hold, so data is still outstanding when the
  // callback refuses.
  backend.answer("GET", "/downloads/update.bin", reply(200, binary_body(4 << 20)));

  int calls = 0;
  // Returns true on the first call (1 < 2) and false on the second (2 < 2), so the refusal comes
  // in the middle of the transfer. A third call would raise the counter to 3 and fail the last
  // check.
  auto result = client->download(request("GET", "/downloads/update.bin"),
                                 [&](std::string_view) { return ++calls < 2; });

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "download cancelled");
  EXPECT_EQ(calls, 2) << "no chunk after the refusal";
}

// An exception must not unwind through the frames of a C library such as libcurl, so a client has
// to hold it back and raise it again once the library has returned. The type must survive the
// trip: a failed result or another exception would not pass.
TEST_F(HttpClientTest, ExceptionFromTheCallbackReachesTheCaller) {
  backend.answer("GET", "/downloads/update.bin", reply(200, binary_body(64 * 1024)));
  EXPECT_THROW(client->download(request("GET", "/downloads/update.bin"),
                                [](std::string_view) -> bool { throw std::runtime_error("disk"); }),
               std::runtime_error);
}

// --- Threads -----------------------------------------------------------------------------------

TEST_F(HttpClientTest, SeveralThreadsSendAtOnce) {
  backend.answer("POST", "/api/agent/heartbeat", reply(200, "{\"ok\":true}"));
  constexpr int kThreads = 8;
  constexpr int kEach = 10;

  // The threads only count their failures, and the test thread judges the total after joining
  // them, so this has to be atomic.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, since they are joined before the test goes
    // on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest sent = request("POST", "/api/agent/heartbeat");
        // t * kEach + i gives each request its own number from 0 to 79, for instance 3 * 10 + 4 =
        // 34. The same number goes into the header and the body, so a body that ended up with
        // another thread's request shows as a mismatch.
        sent.headers = {{"X-Sequence", std::to_string(t * kEach + i)}};
        sent.body = "{\"n\":" + std::to_string(t * kEach + i) + "}";
        auto result = client->send(sent);
        if (!result.ok() || result.value().status != 200 ||
            result.value().body != "{\"ok\":true}") {
          ++failures;
        }
      }
    });
  }
  testing::join_within(threads, "the sending threads");

  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> seen;
  for (const auto& got : backend.requests_to("/api/agent/heartbeat")) {
    auto sequence = got.header("x-sequence");
    ASSERT_TRUE(sequence.has_value());
    EXPECT_EQ(got.body, "{\"n\":" + *sequence + "}") << "bodies stay with their requests";
    seen.insert(*sequence);
  }
  // A set of the numbers seen, so one lost request leaves it short of 8 * 10 = 80 even if another
  // had arrived twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// --- The double itself -------------------------------------------------------------------------

class BackendDoubleTest : public HttpClientTest {};

TEST_F(BackendDoubleTest, SequenceAnswersInOrderThenRepeatsTheLast) {
  backend.answer_sequence(
      "GET", "/api/agent/policy",
      {reply(503, "{\"n\":1}"), reply(500, "{\"n\":2}"), reply(200, "{\"n\":3}")});
  std::vector<std::pair<int, std::string>> got;
  // Five requests against three scripted answers: the fourth and fifth show that the last answer
  // stays in force instead of giving way to the 404 of an unscripted route.
  for (int i = 0; i < 5; ++i) {
    auto result = client->send(request("GET", "/api/agent/policy"));
    ASSERT_TRUE(result.ok()) << result.error();
    got.emplace_back(result.value().status, result.value().body);
  }
  const std::vector<std::pair<int, std::string>> expected = {{503, "{\"n\":1}"},
                                                             {500, "{\"n\":2}"},
                                                             {200, "{\"n\":3}"},
                                                             {200, "{\"n\":3}"},
                                                             {200, "{\"n\":3}"}};
  EXPECT_EQ(got, expected);
  // Another method on the same path has a script of its own.
  auto other = client->send(request("POST", "/api/agent/policy"));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other.value().status, 404);
}

TEST_F(BackendDoubleTest, GoesDownAndComesBackOnTheSamePort) {
  backend.answer("GET", "/api/agent/policy", reply(200, "{\"up\":true}"));
  const int port = backend.port();
  ASSERT_TRUE(client->send(request("GET", "/api/agent/policy")).ok());

  backend.go_down();
  EXPECT_FALSE(backend.is_up());
  EXPECT_FALSE(client->send(request("GET", "/api/agent/policy")).ok());

  backend.come_back();
  // The script from before the outage is not set again, so the answer below also shows that
  // scripts outlive it. The recorded requests do as well: one from before and one from after make
  // the two counted at the end.
  EXPECT_TRUE(backend.is_up());
  EXPECT_EQ(backend.port(), port);
  auto result = client->send(request("GET", "/api/agent/policy"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().body, "{\"up\":true}");
  EXPECT_EQ(backend.requests_to("/api/agent/policy").size(), 2u) << "the refused one never came";
}

TEST_F(BackendDoubleTest, GoingDownCutsAHeldBackAnswer) {
  ScriptedAnswer late = reply(200, "{}");
  // The delay of 30 s and the client's 60 s both lie well beyond the 10 s allowed below, so only
  // the cut can end the call in time.
  late.delay = 30s;
  backend.answer("GET", "/slow", late);
  auto pending =
      std::async(std::launch::async, [&] { return client->send(request("GET", "/slow", 60.0)); });
  // The request must have reached the double before it goes down. Otherwise the connection might
  // simply be refused, and the test would pass without a held answer ever being cut.
  ASSERT_TRUE(backend.wait_for_requests("/slow", 1, 5s));

  backend.go_down();

  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pending.get().ok());
}

TEST_F(BackendDoubleTest, WaitForRequestsSeesLaterArrivalsAndGivesUp) {
  EXPECT_FALSE(backend.wait_for_requests("/api/agent/heartbeat", 1, 100ms));

  auto sender = std::async(std::launch::async, [&] {
    // Gives the main thread time to start waiting, so that the arrivals have to wake a wait in
    // progress. The double counts them from the start: two satisfy the wait for two, and the wait
    // for a third has to run out.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 2; ++i) {
      (void)client->send(request("GET", "/api/agent/heartbeat"));
    }
  });
  EXPECT_TRUE(backend.wait_for_requests("/api/agent/heartbeat", 2, 10s));
  EXPECT_FALSE(backend.wait_for_requests("/api/agent/heartbeat", 3, 100ms));
  // Waits for the sender to finish before the record is cleared, so that no late request can land
  // in it afterwards.
  sender.get();

  backend.clear_requests();
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(BackendDoubleTest, DelayedAnswerDoesNotHoldUpOthers) {
  ScriptedAnswer late = reply(200, "{\"late\":true}");
  late.delay = 3s;
  backend.answer("GET", "/slow", late);
  backend.answer("GET", "/fast", reply(200, "{\"fast\":true}"));

  auto slow =
      std::async(std::launch::async, [&] { return client->send(request("GET", "/slow", 10.0)); });
  // Makes sure the slow request is already being held when the fast one is sent; otherwise the
  // fast one might just have come first.
  ASSERT_TRUE(backend.wait_for_requests("/slow", 1, 5s));
  auto fast = client->send(request("GET", "/fast"));

  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_EQ(fast.value().body, "{\"fast\":true}");
  // A wait of zero only asks whether the result is there. It relies on the fast exchange finishing
  // well inside the 3 s delay.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow one is still held";
  auto slow_result = slow.get();
  ASSERT_TRUE(slow_result.ok()) << slow_result.error();
  EXPECT_EQ(slow_result.value().body, "{\"late\":true}");
}

// Sends `bytes` as they are on a fresh connection to the double and returns everything it
// answers, up to the close. HTTP clients decide themselves how a body goes out (WinHTTP never
// chunks one on its own), so requests the double must cope with are written by hand.
std::string raw_exchange(int port, std::string_view bytes) {
  namespace sockets = testing::sockets;
  // A plain handle with no owner object, so each path after this point has to reach close_socket
  // below. Nothing in between returns early, and a failed connect just skips the exchange and
  // gives an empty answer.
  const sockets::Socket socket = sockets::open_socket(SOCK_STREAM, IPPROTO_TCP);
  if (socket == sockets::kNoSocket) {
    throw sockets::failure("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // One send may take only part of the bytes, so the rest is offered again from where it
    // stopped. After a failed send the loop ends but the answer is still read, since a server may
    // reply and close before it has taken the whole request.
    while (!bytes.empty()) {
      const int sent = sockets::send_bytes(socket, bytes.data(), bytes.size());
      if (sent <= 0) {
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    char buffer[4096];
    // Reads until the other side closes or an error occurs. Content-Length is not looked at and no
    // receive time-out is set, so the function returns only if the double closes the connection
    // after its answer.
    for (int got; (got = sockets::receive(socket, buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  sockets::close_socket(socket);
  return answer;
}

TEST_F(BackendDoubleTest, RecordsQueryHeadersAndChunkedBodies) {
  backend.answer("POST", "/api/agent/upload", reply(200, "{}"));
  const std::string body = binary_body(200000);
  // Pieces of uneven sizes, hex digits in either case, one piece with an extension and a trailer
  // at the end: the double must join them again.
  std::string request =
      "POST /api/agent/upload?kind=log&x=%20 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n"
      "X-Hardware-ID: HW-1\r\n"
      "\r\n";
  // The sizes add up to 1 + 4095 + 65536 + 130368 = 200000, the whole body. In hexadecimal they
  // are 1, fff, 10000 and 1FD40; whoever changes a size has to change its text as well.
  const std::vector<std::pair<std::size_t, std::string>> pieces = {
      {1, "1;piece=first"}, {4095, "fff"}, {65536, "10000"}, {130368, "1FD40"}};
  std::size_t offset = 0;
  for (const auto& [size, size_line] : pieces) {
    request += size_line + "\r\n" + body.substr(offset, size) + "\r\n";
    offset += size;
  }
  // Guards the table above: if the sizes no longer covered the body, the comparison further down
  // would blame the double for a mistake of the test.
  ASSERT_EQ(offset, body.size());
  // The chunk of size zero ends the data, the trailer line follows it, and the empty line ends the
  // message. A server that stopped at the zero would leave the trailer unread.
  request += "0\r\nX-Checksum: none\r\n\r\n";

  const std::string answer = raw_exchange(backend.port(), request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);

  auto arrived = backend.requests_to("/api/agent/upload");
  ASSERT_EQ(arrived.size(), 1u);
  // The query is recorded undecoded: "%20" stays as it was sent.
  EXPECT_EQ(arrived[0].query, "kind=log&x=%20");
  EXPECT_TRUE(arrived[0].body == body) << "got " << arrived[0].body.size() << " bytes";
  EXPECT_EQ(arrived[0].header("x-hardware-id"), "HW-1");
  EXPECT_EQ(arrived[0].header("X-HARDWARE-ID"), "HW-1");
  EXPECT_FALSE(arrived[0].header("X-Missing").has_value());
}

// --- The double's chaos mode, as a client meets it ----------------------------------------------

struct ChaosCase {
  Fault fault;
  int status;     // 0: the exchange fails
  bool accepted;  // counted as a whole 200 answer
};

// Prints the same name that the generator below uses, so the parameter shown with a failure
// matches the test's name.
void PrintTo(const ChaosCase& c, std::ostream* out) {
  *out << testing::fault_name(c.fault);
}

class BackendDoubleChaosTest : public HttpClientTest,
                               public ::testing::WithParamInterface<ChaosCase> {};

TEST_P(BackendDoubleChaosTest, EachFaultReachesTheClientAsItSays) {
  const ChaosCase& c = GetParam();
  backend.answer("POST", "/api/agent/heartbeat", reply(200, "{\"scripted\": true}"));
  ChaosSettings chaos;
  chaos.rate = 1.0;
  chaos.mix = {c.fault};
  // 300 ms is below the client's 1 s, so the slow answer still arrives and must be a success. The
  // 250 ms of the trickle also keep each wait below 1 s, so that case fails through send's limit
  // on the whole exchange.
  chaos.slow_delay = 300ms;
  chaos.trickle_pause = 250ms;
  backend.start_chaos(chaos);

  HttpRequest sent = request("POST", "/api/agent/heartbeat", 1.0);
  sent.body = "{}";
  auto result = client->send(sent);

  if (c.status == 0) {
    // The streamed text is evaluated only when the expectation fails, which is when there is a
    // value to read.
    EXPECT_FALSE(result.ok()) << "status " << result.value().status;
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().status, c.status);
    const bool scripted = result.value().body == "{\"scripted\": true}";
    // Among the faults tried here, slow alone delivers the scripted body, only later. The others
    // that return a status bring a body of their own, even those with status 200.
    EXPECT_EQ(scripted, c.fault == Fault::slow) << result.value().body;
  }
  // In cases such as past_timeout the client gives up first and the double is still working on the
  // answer, so the counters are read only once it has finished.
  ASSERT_TRUE(backend.wait_until_idle(60s));
  const auto counts = backend.counts();
  const auto& path = counts.paths.at("/api/agent/heartbeat");
  // One request for each fault shows that the client does not retry. It holds for redirect_loop
  // too, so the further hops are not counted on this path.
  EXPECT_EQ(path.requests, 1u);
  // Zero even for slow: an answer touched by a fault does not count as normal, whatever its
  // content.
  EXPECT_EQ(path.answered_normally, 0u);
  EXPECT_EQ(path.accepted, c.accepted ? 1u : 0u);
  EXPECT_EQ(counts.faults.at(c.fault), 1u);
  EXPECT_EQ(path.faults.at(c.fault), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BackendDoubleChaosTest,
    ::testing::Values(
        ChaosCase{Fault::slow, 200, true}, ChaosCase{Fault::past_timeout, 0, false},
        ChaosCase{Fault::reset, 0, false}, ChaosCase{Fault::truncated, 0, false},
        ChaosCase{Fault::status_500, 500, false}, ChaosCase{Fault::status_502, 502, false},
        ChaosCase{Fault::status_503, 503, false}, ChaosCase{Fault::status_404, 404, false},
        ChaosCase{Fault::status_401, 401, false}, ChaosCase{Fault::not_json, 200, true},
        ChaosCase{Fault::wrong_shape, 200, true}, ChaosCase{Fault::wrong_types, 200, true},
        ChaosCase{Fault::huge_body, 0, false}, ChaosCase{Fault::redirect_loop, 0, false},
        ChaosCase{Fault::trickle, 0, false}),
    [](const ::testing::TestParamInfo<ChaosCase>& test) {
      // Used as part of a test name, so fault_name has to return only letters, digits and
      // underscores, and a different text for each fault.
      return std::string(testing::fault_name(test.param.fault));
    });

// Which fault each of `count` requests met, in order ("-" for a normal answer).
std::vector<std::string> faults_met(BackendDouble& server, HttpClient& client, int count) {
  std::vector<std::string> met;
  for (int i = 0; i < count; ++i) {
    const auto before = server.counts();
    HttpRequest sent;
    sent.url = server.url() + "/api/agent/policy";
    sent.timeout_seconds = 1.0;
    (void)client.send(sent);
    // The counters must have settled before the second snapshot, or a fault still in progress
    // would be missed now and charged to the next request.
    EXPECT_TRUE(server.wait_until_idle(60s));
    const auto after = server.counts();
    std::string kind = "-";
    for (const auto& [fault, number] : after.faults) {
      const auto earlier = before.faults.find(fault);
      // A fault that is missing from the earlier snapshot counts as zero. If a counter goes from
      // absent to 1, or from 2 to 3, that fault is the one this request met; if none rose, the
      // entry stays "-".
      if (number > (earlier == before.faults.end() ? 0 : earlier->second)) {
        kind = testing::fault_name(fault);
      }
    }
    met.push_back(kind);
  }
  return met;
}

TEST_F(BackendDoubleTest, ChaosRepeatsWithItsSeedAndStopsOnRequest) {
  ChaosSettings chaos;
  chaos.seed = 20261217;
  chaos.rate = 0.5;
  chaos.mix = {Fault::status_500, Fault::status_503, Fault::reset, Fault::not_json};
  backend.answer("GET", "/api/agent/policy", reply(200, "{\"data\": {}}"));
  backend.start_chaos(chaos);
  const auto first = faults_met(backend, *client, 16);

  // A second double with the same settings, seed included, has to produce the same sequence. The
  // order therefore must not depend on the port, the time or anything else that differs between
  // the two servers.
  BackendDouble again;
  again.answer("GET", "/api/agent/policy", reply(200, "{\"data\": {}}"));
  again.start_chaos(chaos);
  EXPECT_EQ(faults_met(again, *client, 16), first);
  // Both checks keep the comparison meaningful: sixteen normal answers, or sixteen faults, would
  // say little about the mixing. The seed is fixed, so the outcome does not vary by chance, but
  // another seed, rate or mix may need more requests.
  EXPECT_GT(std::count(first.begin(), first.end(), "-"), 0) << "some answers are normal";
  EXPECT_LT(std::count(first.begin(), first.end(), "-"), 16) << "some meet a fault";

  // Stopped: every answer is the script's again, and a change of script takes effect at once.
  backend.stop_chaos();
  EXPECT_FALSE(backend.chaos_running());
  backend.answer("GET", "/api/agent/policy", reply(200, "{\"data\": {\"changed\": 1}}"));
  for (int i = 0; i < 5; ++i) {
    auto result = client->send(request("GET", "/api/agent/policy"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().body, "{\"data\": {\"changed\": 1}}");
  }
  const auto counts = backend.counts();
  // 16 requests under chaos plus the 5 after it. Stopping the chaos does not reset the counters,
  // and the second double keeps its own.
  EXPECT_EQ(counts.requests, 21u);
  // The normal answers among the first 16 plus the 5 after the stop; with 7 entries of "-", for
  // example, the double must report 12.
  EXPECT_EQ(counts.paths.at("/api/agent/policy").answered_normally,
            static_cast<std::size_t>(std::count(first.begin(), first.end(), "-")) + 5);
}

}  // namespace
}  // namespace halvenor
