/*
 * Runs the client against a fake HTTP server and compares what it sent, what it returned, how long
 * it paused and how its errors read. The server answers from a fixed reply or, through
 * serveSequence, from a list taken in request order. Pauses stands in for the sleep of Timing, so
 * the retry tests see the planned waits without spending them. The tests of deadlines and
 * cancellation instead let a slow reply or the sleep itself meet the end of the context, and then
 * count requests to show that nothing was tried again.
 */
#include "llm/llm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "testlib/fake_http.h"

namespace llm {
namespace {

using namespace std::chrono_literals;
using testlib::FakeHttpServer;
using testlib::Reply;

// Checked at compile time: dropping one of the three bases stops the build before a test runs.
static_assert(std::is_base_of_v<Generator, Client> && std::is_base_of_v<SystemGenerator, Client> &&
              std::is_base_of_v<Completer, Client>);

// Holds the "/v1" that clientFor puts into the base URL as well as the part the client adds,
// because the server matches the whole path.
const std::string kPath = "/v1/chat/completions";
// The two token counts differ from each other and from their total, so a count read from the wrong
// field shows up. The finish reason is "length" so that it cannot pass for a fixed "stop".
const std::string kOK =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"你好"},"finish_reason":"length"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})";

// Records every pause instead of waiting it out.
struct Pauses {
  // Guards seen while a call is running; the tests read seen without it, after the call has
  // returned.
  std::mutex mu;
  std::vector<base::Duration> seen;
  // The returned Timing keeps a pointer to this object, so a Pauses must outlive every client made
  // with it. defaultTimeout is not set here and stays at kDefaultTimeout.
  Timing timing() {
    return Timing{.sleep = [this](const base::Context& ctx, base::Duration d) {
                    std::lock_guard lock(mu);
                    seen.push_back(d);
                    // Nil while the context lives, so the retry goes on at once; an ended context
                    // still reports its error, as the real sleep does.
                    return ctx.err();
                  }};
  }
};

// Answers the n-th request with replies[n], the last one repeated.
void serveSequence(FakeHttpServer& srv, std::vector<Reply> replies) {
  // The count lives on the heap because the handler outlives this function and its copies must
  // share one count. It is atomic so that requests served on different threads still get different
  // numbers.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  srv.on("POST", kPath, [replies, next](const testlib::RecordedRequest&) {
    std::size_t i = next->fetch_add(1);
    // A list of one reply answers requests 0, 1 and 2 alike with entry 0. The list must not be
    // empty: size() - 1 would wrap around and the index would run past the end.
    return replies[std::min(i, replies.size() - 1)];
  });
}

// The default key is the very text that the redaction test puts into a reply and then looks for in
// the error.
Client clientFor(const FakeHttpServer& srv, Timing timing, std::string key = "sk-secret", std::string model = "m1") {
  return Client(srv.baseURL() + "/v1", std::move(key), std::move(model), std::move(timing));
}

// The client offers every way of asking, so the script writer asks it with a system prompt and
// options rather than one prompt.
TEST(LLM, OffersItsCapabilities) {
  const Client c("http://127.0.0.1:1", "", "m");
  // Each base has its own place inside a Client, so the expected pointer comes from a cast of the
  // same object; equality rules out nullptr and a copy.
  EXPECT_EQ(c.AsSystemGenerator(), static_cast<const SystemGenerator*>(&c));
  EXPECT_EQ(c.AsCompleter(), static_cast<const Completer*>(&c));
}

TEST(LLM, ChatMessages) {
  // U+3000 is the ideographic space: blank covers Unicode white space and not just ASCII.
  EXPECT_EQ(chatMessages(" \u3000\n", "u"), (std::vector<message>{{"user", "u"}}));
  // An empty user text still gives a message, and a system text that is not blank keeps its outer
  // blanks.
  EXPECT_EQ(chatMessages(" sys ", ""), (std::vector<message>{{"system", " sys "}, {"user", ""}}));
}

TEST(LLM, RequestBodyAndHeaders) {
  enum Call { Gen, GenSys, Comp };
  struct Case {
    const char* name;
    Call call;
    std::string system, user, model;
    int maxTokens;
    std::string wantMessages;
    int wantMax;
  };
  // maxTokens reaches the client only in the Comp cases. There 100 is sent as it is and -5 falls
  // back to 4096, the value the other two calls use as well.
  const std::vector<Case> cases = {
      {"generate keeps blank prompt", Gen, "", "  ", "m1", 0, R"([{"role":"user","content":"  "}])", 4096},
      {"system untrimmed first", GenSys, " 你是主播 ", "介绍", "m1", 0,
       R"([{"role":"system","content":" 你是主播 "},{"role":"user","content":"介绍"}])", 4096},
      {"blank system dropped", Comp, " \t", "u", "", 100, R"([{"role":"user","content":"u"}])", 100},
      {"negative max tokens", Comp, "s", "u", " m ", -5,
       R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer srv;
    srv.on("POST", kPath, Reply{.body = kOK});
    config::Config cfg;
    // Two slashes at the end, because removing just one would leave a doubled slash in the target
    // and miss kPath.
    cfg.LLMBaseURL = srv.baseURL() + "/v1//";
    cfg.LLMAPIKey = "sk-1";
    cfg.LLMModel = c.model;
    Client cl = NewClient(cfg);
    auto ctx = base::Context::background();
    // Starts as nil, and exactly one of the three calls below sets it.
    base::Error err;
    if (c.call == Gen) err = cl.Generate(ctx, c.user).error();
    if (c.call == GenSys) err = cl.GenerateWithSystem(ctx, c.system, c.user).error();
    if (c.call == Comp) err = cl.Complete(ctx, c.system, c.user, Options{.MaxTokens = c.maxTokens}).error();
    // error() of a success is nil
    ASSERT_FALSE(err) << err.text();
    auto reqs = srv.requests();
    // Must stop the test on failure, since the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, kPath);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-1");
    // Comparing the whole text fixes the order of the fields as well as their values. The model
    // goes out untouched, be it empty or " m ".
    EXPECT_EQ(reqs[0].body, R"({"model":")" + c.model + R"(","messages":)" + c.wantMessages +
                                R"(,"stream":false,"max_tokens":)" + std::to_string(c.wantMax) +
                                R"(,"reasoning_effort":"none","enable_thinking":false})");
  }
}

TEST(LLM, EmptyKeyStillSendsBearer) {
  FakeHttpServer srv;
  srv.on("POST", kPath, Reply{.body = kOK});
  ASSERT_TRUE(clientFor(srv, {}, "").Generate(base::Context::background(), "p").ok());
  // The trailing blank of "Bearer " is optional white space on the wire; the header is still sent.
  ASSERT_TRUE(srv.requests().at(0).hasHeader("Authorization"));
  EXPECT_EQ(base::trim_space(srv.requests().at(0).header("Authorization")), "Bearer");
}

TEST(LLM, ReplyReadBack) {
  struct Case {
    const char* name;
    std::string body;
    Completion want;
  };
  // The second case shows that choices after the first are ignored and that a missing "usage"
  // leaves both counts at 0. In the third, a null "finish_reason" reads as an empty string, and
  // empty content counts as an answer, not as a failure.
  const std::vector<Case> cases = {
      {"full", kOK, {"你好", "length", 12, 34}},
      {"no usage, extra choices", R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"},{"message":{"content":"b"}}]})",
       {"a", "stop", 0, 0}},
      {"empty content is success", R"({"choices":[{"message":{"content":""},"finish_reason":null}]})", {"", "", 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer srv;
    srv.on("POST", kPath, Reply{.body = c.body});
    Client cl = clientFor(srv, {});
    auto got = cl.Complete(base::Context::background(), "", "u", {});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Content, c.want.Content);
    EXPECT_EQ(got->FinishReason, c.want.FinishReason);
    EXPECT_EQ(got->PromptTokens, c.want.PromptTokens);
    EXPECT_EQ(got->CompletionTokens, c.want.CompletionTokens);
    // A second request to the same server, which repeats its reply; the shorter call must give the
    // same content as the full completion.
    auto text = cl.GenerateWithSystem(base::Context::background(), "s", "u");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want.Content);
  }
}

TEST(LLM, StatusesAndRetries) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t wantRequests;
    std::vector<base::Duration> wantPauses;
    std::string wantErr;  // empty: success
  };
  // The blanks around "busy" show that the body is trimmed before it enters an error text.
  const Reply busy{.status = 503, .body = " busy\n"};
  const Reply ok{.body = kOK};
  // A pause comes only between attempts, so three failures give two pauses, the second twice the
  // first: 300ms, then 600ms. Server errors and a body cut short are tried again. The other
  // replies are final, 429 included; each is followed by a good one, so a needless retry would
  // show as a second request and a success.
  const std::vector<Case> cases = {
      {"503 twice then 200", {busy, busy, ok}, 3, {300ms, 600ms}, ""},
      {"503 three times", {busy}, 3, {300ms, 600ms}, "llm: giving up after 3 attempts: llm: server error 503: busy"},
      {"500 then 200", {Reply{.status = 500}, ok}, 2, {300ms}, ""},
      {"cut body then 200", {Reply{.body = kOK, .cutAfter = 5, .close = true}, ok}, 2, {300ms}, ""},
      {"401 at once", {Reply{.status = 401, .body = "bad key"}, ok}, 1, {}, "llm: client error 401: bad key"},
      {"429 at once", {Reply{.status = 429, .body = "slow down"}, ok}, 1, {}, "llm: client error 429: slow down"},
      {"201 at once", {Reply{.status = 201, .body = kOK}, ok}, 1, {}, "llm: unexpected status 201: "},
      {"not json", {Reply{.body = "<html>"}, ok}, 1, {}, "llm: decode response: "},
      {"wrong type", {Reply{.body = R"({"choices":"x"})"}, ok}, 1, {}, "llm: decode response: "},
      {"no choices", {Reply{.body = R"({"choices":[]})"}, ok}, 1, {},
       R"(llm: response has no choices (body: {"choices":[]}))"},
      {"missing choices", {Reply{.body = "{}"}, ok}, 1, {}, "llm: response has no choices (body: {})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer srv;
    serveSequence(srv, c.replies);
    Pauses pauses;
    auto got = clientFor(srv, pauses.timing()).Complete(base::Context::background(), "s", "u", {});
    EXPECT_EQ(srv.requestCount(), c.wantRequests);
    EXPECT_EQ(pauses.seen, c.wantPauses);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->Content, "你好");
    } else {
      ASSERT_FALSE(got.ok());
      // Only the beginning is compared, because the texts after "decode response: " come from the
      // JSON reader.
      EXPECT_TRUE(got.error().text().starts_with(c.wantErr)) << got.error().text();
    }
  }
}

TEST(LLM, GivingUpKeepsLastErrorAsCause) {
  FakeHttpServer srv;
  // Three different bodies, so the texts below can only come from the last attempt.
  serveSequence(srv, {Reply{.status = 502, .body = "one"}, Reply{.status = 502, .body = "two"},
                      Reply{.status = 503, .body = "three"}});
  Pauses pauses;
  auto got = clientFor(srv, pauses.timing()).Generate(base::Context::background(), "p");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "llm: giving up after 3 attempts: llm: server error 503: three");
  // The count of attempts is wrapped around the last error, which stays reachable by itself
  // through cause().
  EXPECT_EQ(got.error().cause().text(), "llm: server error 503: three");
}

TEST(LLM, TransportFailureIsRetried) {
  std::string url;
  {
    // Started only to obtain an address that was in use a moment ago and refuses connections once
    // the server is gone.
    FakeHttpServer gone;
    url = gone.baseURL();
  }  // nothing listens there any more
  Pauses pauses;
  Client cl(url, "k", "m", pauses.timing());
  auto got = cl.Generate(base::Context::background(), "p");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("llm: giving up after 3 attempts: llm: request: ")) << got.error().text();
  // The kind of transport failure must still be found beneath both layers of wrapping.
  EXPECT_TRUE(base::http::failure_kind(got.error()).has_value());
  EXPECT_EQ(pauses.seen, (std::vector<base::Duration>{300ms, 600ms}));
}

TEST(LLM, BadURLIsNotRetried) {
  Pauses pauses;
  // The scheme is refused while the request is being built. Another attempt would meet the same
  // refusal, so no pause may be recorded.
  Client cl("ftp://127.0.0.1:1", "k", "m", pauses.timing());
  auto got = cl.Generate(base::Context::background(), "p");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("llm: build request: ")) << got.error().text();
  EXPECT_TRUE(pauses.seen.empty());
}

TEST(LLM, ContextEndingDuringWait) {
  FakeHttpServer srv;
  srv.on("POST", kPath, Reply{.status = 500, .body = "oops"});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::vector<base::Duration> seen;
  // Cancels from inside the pause and then calls the real sleep, which finds the context ended.
  // The cancellation thus falls within the wait every time, without a second thread or a race.
  Timing t{.sleep = [&, cancel = cancel](const base::Context& c, base::Duration d) {
    seen.push_back(d);
    cancel();
    return base::sleep(c, d);
  }};
  auto got = clientFor(srv, t).Generate(ctx, "p");
  ASSERT_FALSE(got.ok());
  // The text names both the reason for stopping and the failure that led to the wait, while
  // base::is still finds the cancellation.
  EXPECT_EQ(got.error().text(), "llm: context canceled (last error: llm: server error 500: oops)");
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled));
  EXPECT_EQ(srv.requestCount(), 1u);
  EXPECT_EQ(seen, (std::vector<base::Duration>{300ms}));
}

TEST(LLM, DefaultDeadlineBoundsTheCall) {
  FakeHttpServer srv;
  // The reply takes far longer than the 100ms set below, so only the default deadline can end this
  // call.
  srv.on("POST", kPath, Reply{.body = kOK, .delay = 30s});
  Pauses pauses;
  Timing t = pauses.timing();
  t.defaultTimeout = 100ms;
  auto got = clientFor(srv, t).Generate(base::Context::background(), "p");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), base::ErrDeadlineExceeded)) << got.error().text();
  EXPECT_TRUE(got.error().text().starts_with("llm: request: ")) << got.error().text();
  EXPECT_EQ(srv.requestCount(), 1u);  // an ended context is not retried
  EXPECT_TRUE(pauses.seen.empty());
}

TEST(LLM, CallersDeadlineStaysInForce) {
  FakeHttpServer srv;
  // Slower than the 1ms default and far quicker than the caller's hour: success shows that the
  // default was not laid over the caller's deadline.
  srv.on("POST", kPath, Reply{.body = kOK, .delay = 300ms});
  Timing t;
  t.defaultTimeout = 1ms;  // would end the call if it were applied
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 1h);
  auto got = clientFor(srv, t).Generate(ctx, "p");
  // Releases the context once the answer is in; it can no longer change the result.
  cancel();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "你好");
}

TEST(LLM, CancelMidRequestEndsAtOnce) {
  FakeHttpServer srv;
  srv.on("POST", kPath, Reply{.body = kOK, .delay = 60s});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::thread canceller([&srv, cancel = cancel] {
    // Waits until the request has reached the server, so that the cancel lands in the middle of it
    // and not before. Should the wait run out after 30s, the cancel still comes before the 60s
    // reply.
    srv.waitForRequests(1, 30s);
    cancel();
  });
  Pauses pauses;
  auto got = clientFor(srv, pauses.timing()).Generate(ctx, "p");
  // Must come before the first ASSERT: a failed ASSERT leaves the function, and destroying a
  // thread that was not joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().text();
  EXPECT_EQ(srv.requestCount(), 1u);
  EXPECT_TRUE(pauses.seen.empty());
}

TEST(LLM, ErrorTextsAreCutAndRedacted) {
  std::string han;  // 3 bytes each: 171 of them pass 512
  for (int i = 0; i < 171; ++i) han += "好";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the text after "llm: client error 400: "
  };
  // The limit counts bytes of the body, and the "…" comes on top: 512 bytes stay whole, while 513
  // become 512 and the mark. Each invalid byte gets a U+FFFD of its own. The literal is split
  // before "end" because its "e" is a hex digit and would be read as part of the \xfe escape.
  const std::vector<Case> cases = {
      {"short trimmed", "  \n short \t", "short"},
      {"exactly 512 kept", std::string(512, 'a'), std::string(512, 'a')},
      {"513 cut", std::string(513, 'a'), std::string(512, 'a') + "…"},
      {"cut between characters", "ab" + han, "ab" + han.substr(0, 510) + "…"},
      {"invalid utf-8 replaced", "bad\xff\xfe" "end", "bad\uFFFD\uFFFDend"},
      {"key redacted", R"({"error":"key sk-secret is invalid"})", R"({"error":"key [redacted] is invalid"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer srv;
    srv.on("POST", kPath, Reply{.status = 400, .body = c.body});
    // A 400 is final, so the real sleep of the default Timing is never reached.
    auto got = clientFor(srv, {}).Generate(base::Context::background(), "p");
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().text();
    EXPECT_EQ(text, "llm: client error 400: " + c.want);
    EXPECT_TRUE(base::valid_utf8(text));
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  }
}

TEST(LLM, NoChoicesShowsCutBody) {
  FakeHttpServer srv;
  // The part before the n's is 22 bytes long, so the cut at 512 falls among them and drops the
  // closing quote and brace.
  const std::string body = R"({"choices":[],"note":")" + std::string(600, 'n') + R"("})";
  srv.on("POST", kPath, Reply{.body = body});
  auto got = clientFor(srv, {}).Generate(base::Context::background(), "p");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "llm: response has no choices (body: " + body.substr(0, 512) + "…)");
}

}  // namespace
}  // namespace llm
