#include "consoles/poller.h"

#include <mutex>

#include "consoles/console_logic.h"
#include "consoles/page_scripts.h"
#include "consoles/poll_records.h"
#include "core/log.h"
#include "core/server_client.h"

namespace quillon {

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
  post_(*conn, route::kAnchorHeartbeat, anchor_heartbeat_body(*a));
  if (!a->items.empty()) post_(*conn, route::kAnchorComments, anchor_comments_body(*a));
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
  post_(*conn, route::kBuyinHeartbeat, buyin_heartbeat_body(*r));
  for (const PollItem& item : r->items) post_(*conn, route::kBuyinCapture, buyin_capture_body(item));
}

}  // namespace quillon
