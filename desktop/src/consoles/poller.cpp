#include "consoles/poller.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/httpclient.h"
#include "consoles/console_logic.h"
#include "consoles/page_scripts.h"
#include "consoles/poll_records.h"
#include "core/log.h"

namespace quillon {

namespace {

// A post that hangs is given up after this long; the server answers these posts at once.
constexpr std::chrono::seconds kPostTimeout{10};
// Posts waiting beyond this many (a server that hangs) are dropped as they come.
constexpr std::size_t kMaxWaiting = 512;

struct Post {
  base::http::Request req;
};

// The posts waiting and the one being sent, and the thread that sends them, one after another.
// The object is never freed: the thread lives as long as the process.
struct Outbox {
  std::mutex mu;
  std::condition_variable more;  // a post came
  std::condition_variable idle;  // the last post is done
  std::deque<Post> waiting;
  bool sending = false;
  bool started = false;
  bool full_logged = false;
};
Outbox& outbox() {
  static Outbox* o = new Outbox();
  return *o;
}

void send_posts(Outbox& o) {
  const base::http::Client client(base::http::Client::Options{.timeout = kPostTimeout});
  for (;;) {
    Post post;
    {
      std::unique_lock l(o.mu);
      o.more.wait(l, [&o] { return !o.waiting.empty(); });
      post = std::move(o.waiting.front());
      o.waiting.pop_front();
      o.sending = true;
    }
    try {
      (void)client.do_request(base::Context::background(), post.req);  // whatever comes back is dropped
    } catch (...) {
    }
    {
      std::lock_guard l(o.mu);
      o.sending = false;
    }
    o.idle.notify_all();
  }
}

}  // namespace

void post_sidecar(const Connection& c, std::string path, std::string body) {
  Outbox& o = outbox();
  std::unique_lock l(o.mu);
  if (o.waiting.size() >= kMaxWaiting) {
    if (!o.full_logged) logf("[poller] the server takes no posts; posts are dropped until it does");
    o.full_logged = true;
    return;
  }
  o.full_logged = false;
  if (!o.started) {
    try {
      std::thread([&o] { send_posts(o); }).detach();
      o.started = true;
    } catch (const std::exception& e) {
      l.unlock();
      logf("[poller] a post to {} was dropped: no thread to send it ({})", path, e.what());
      return;
    }
  }
  o.waiting.push_back(Post{base::http::Request{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(c.port) + path,
      .headers = {{"Authorization", "Bearer " + c.token}, {"Content-Type", "application/json"}},
      .body = std::move(body),
  }});
  l.unlock();
  o.more.notify_one();
}

int posts_in_flight() {
  Outbox& o = outbox();
  std::lock_guard l(o.mu);
  return static_cast<int>(o.waiting.size()) + (o.sending ? 1 : 0);
}

bool wait_for_posts(std::chrono::milliseconds timeout) {
  Outbox& o = outbox();
  std::unique_lock l(o.mu);
  return o.idle.wait_for(l, timeout, [&o] { return o.waiting.empty() && !o.sending; });
}

Poller::Poller(AppState& state, Options options)
    : state_(state), opts_(std::move(options)), thread_("[poller] cycle failed", opts_.period, [this] { cycle(); }) {
  if (!opts_.on_views) opts_.on_views = [](std::function<void()> job) { job(); };
  if (opts_.anchor_script.empty()) opts_.anchor_script = page_script(PageScript::AnchorPoll);
  if (opts_.buyin_script.empty()) opts_.buyin_script = page_script(PageScript::BuyinPoll);
  if (!opts_.post) opts_.post = post_sidecar;
  if (!opts_.log) opts_.log = [](std::string_view line) { log_line(line); };
  relay_ = std::make_shared<Relay>(state_, opts_.post, opts_.log);
}

Poller::~Poller() { stop(); }

void Poller::start() { thread_.start(); }

void Poller::stop() { thread_.stop(); }

void Poller::cycle() {
  // Without a server nothing is evaluated: the pages keep their queues.
  if (!current_conn(state_)) return;
  if (!opts_.evaluate) return;
  opts_.on_views([relay = relay_, evaluate = opts_.evaluate, anchor = opts_.anchor_script,
                  buyin = opts_.buyin_script] {
    evaluate(kAnchorWindow, anchor, [relay](std::string json) { relay->anchor_result(json); });
    for (std::string_view label : {kBuyinEmbedded, kBuyinWindow}) {
      evaluate(label, buyin, [relay](std::string json) { relay->buyin_result(json); });
    }
  });
}

void Poller::Relay::anchor_result(const std::string& json) {
  const std::optional<AnchorPoll> a = parse_anchor_poll(json);
  if (!a) return;
  const auto conn = current_conn(state_);
  if (!conn) return;  // what the poll took out of the page is lost
  post_(*conn, "/api/anchor/heartbeat", anchor_heartbeat_body(*a));
  if (!a->items.empty()) post_(*conn, "/api/anchor/comments", anchor_comments_body(*a));
}

void Poller::Relay::buyin_result(const std::string& json) {
  const std::optional<PollResult> r = parse_poll(json);
  if (!r) return;  // nothing for this view in this cycle; its captures are lost
  {
    std::lock_guard l(note_mu_);
    if (!injected_note_ || *injected_note_ != r->injected) {
      log_(fmt::format("[buyin] init script present on page: {} ({})", r->injected ? "true" : "false", r->url));
      injected_note_ = r->injected;
    }
  }
  for (const std::string& line : r->log) log_("[buyin] js: " + line);
  const auto conn = current_conn(state_);
  if (!conn) return;
  post_(*conn, "/api/buyin/heartbeat", buyin_heartbeat_body(*r));
  for (const PollItem& item : r->items) post_(*conn, "/api/buyin/capture", buyin_capture_body(item));
}

}  // namespace quillon
