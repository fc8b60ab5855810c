// The round refresher: every turn of a product speaks another version of its script, and after
// each turn a fresh round is written in the background, stored with the room's rounds and played
// at the product's next turn.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "guard/guard.h"
#include "liveloop/internal.h"
#include "liveloop/loop.h"
#include "liveloop/record.h"
#include "script/lengths.h"

namespace liveloop {

// Callers must expect fewer lines than they passed, down to none, and each of them handles an
// empty result in its own way. The move is needed because a member of a local is not moved on
// return by itself.
std::vector<types::ScriptLine> cleanLines(const std::vector<types::ScriptLine>& lines, const std::string& label) {
  guard::LinesResult r = guard::Lines(lines);
  if (r.HitCount > 0) base::logf("[guard] {}: 违禁词过滤命中 {} 句", label, r.HitCount);
  return std::move(r.Lines);
}

// ---- Loop side ----

std::shared_ptr<refresher> Loop::newRefresher(const types::Room& room, const Timings& t, const std::string& sessionID) {
  refresher::settings s;
  s.timeout = t.refreshTimeout;
  s.backoffMin = t.refreshBackoffMin;
  s.backoffMax = t.refreshBackoffMax;
  // A writer that fails is a fault of the broadcast's record until it writes again.
  s.written = [this, sessionID](const base::Error& err) {
    // Called after each finished attempt. An empty error means the round was written, and closes
    // the fault that earlier failures opened.
    if (err) {
      recorder_->faultOpen(sessionID, FaultKind::ModelFailing, recorder_->now(), base::redact(err));
    } else {
      recorder_->faultClose(sessionID, FaultKind::ModelFailing, recorder_->now());
    }
  };
  const script::Writer* gen = script_.get();
  // Without a room ID there is no key to store rounds under, so written rounds then live only in
  // the refresher's memory.
  roundStore* rounds = gen && !room.ID.empty() ? rounds_.get() : nullptr;
  return std::make_shared<refresher>(gen, rounds, room, s);
}

// Creates the refresher on first use. The lock is dropped while it is built, so both the room and
// the refresher are checked again before it is installed.
std::vector<types::ScriptLine> Loop::rollRound(const base::Context& ctx, const types::Product& product,
                                               const std::vector<types::ScriptLine>& stored, bool advance) {
  std::shared_ptr<refresher> r;
  std::shared_ptr<roomState> rs;
  {
    base::MutexLock lk(mu_);
    if (!room_) return stored;
    rs = room_;
    r = live(*rs).refresh;
  }
  if (!r) {
    // Made outside the lock: it reads the room's stored rounds from the database.
    auto made = newRefresher(rs->run.Room, rs->timings, rs->session.ID);
    {
      base::MutexLock lk(mu_);
      // The room may have been replaced or cleared while the lock was free; a refresher built for
      // the old one must not be started.
      if (room_ != rs) return stored;
      // If another call installed its refresher first, that one is used and this one is dropped
      // without ever running.
      if (!live(*rs).refresh) {
        live(*rs).refresh = made;
        // Started with the lock held, so that a Stop from now on waits for it.
        if (made->hasGenerator()) broadcastTasks_.go("话术轮次", [made, ctx](const base::Context&) { made->run(ctx); });
      }
      r = live(*rs).refresh;
    }
  }
  return r->next(product, stored, advance);
}

// ---- refresher ----

refresher::refresher(const script::Writer* gen, roundStore* rounds, types::Room room, settings s)
    : gen_(gen), store_(gen ? rounds : nullptr), room_(std::move(room)), s_(s) {
  if (!store_) return;
  auto got = store_->ListRoomScriptRounds(room_.ID);
  if (!got.ok()) {
    // A failed read costs only the earlier rounds; the pool then starts from the stored script
    // alone.
    base::logf("[refresh] 读取 {} 已保存的话术轮次失败: {}", room_.ID, got.error());
    return;
  }
  stored_ = std::move(*got);
}

// Entry 0 is the stored script and is never erased; entry 1 is the oldest written round. Moving
// cur down keeps it on the same round: with keep 5, a pool of 7 and cur 3, one entry goes and cur
// becomes 2.
void refresher::productRounds::trim(int keep) {
  while (pool.size() > static_cast<std::size_t>(keep) + 1) {
    pool.erase(pool.begin() + 1);
    if (cur > 0) cur--;
  }
}

std::vector<types::ScriptLine> refresher::next(const types::Product& product,
                                               const std::vector<types::ScriptLine>& stored, bool advance) {
  if (!gen_) return cleanLines(stored, product.Title);
  base::MutexLock lk(mu_);
  if (notOffered_) return cleanLines(stored, product.Title);
  auto it = products_.find(product.ID);
  if (it != products_.end()) {
    productRounds& pr = it->second;
    if (!advance) return pr.pool[pr.cur];
    // A fresh round sits at the end of the pool and jumps the walk. The turn after it wraps to
    // entry 0.
    if (pr.fresh) {
      pr.cur = pr.pool.size() - 1;
      pr.fresh = false;
    } else {
      pr.cur = (pr.cur + 1) % pr.pool.size();
    }
  } else {
    std::vector<types::ScriptLine> base = cleanLines(stored, product.Title);
    // Nothing has been added to products_ yet, so a later turn with usable lines still gets its
    // pool.
    if (base.empty()) return base;  // a product without lines gets no written rounds
    productRounds pr;
    pr.product = product;
    pr.length = script::LengthForLines(static_cast<int>(base.size()));
    pr.pool.push_back(std::move(base));
    if (auto st = stored_.find(product.ID); st != stored_.end()) {
      for (const auto& round : st->second) {
        auto lines = cleanLines(round.Lines, product.Title);
        if (lines.empty()) continue;
        pr.pool.push_back(std::move(lines));
        pr.lastRound = round.Round;
      }
    }
    // With keep 5 and seven stored rounds, the pool shrinks from 8 entries to 6: the script and
    // rounds 3 to 7.
    pr.trim(s_.keep);
    pr.cur = 0;
    it = products_.emplace(product.ID, std::move(pr)).first;
  }
  productRounds& pr = it->second;
  // The flag keeps a product in the queue at most once. It stays set through failed attempts, so
  // turns in between add no second entry.
  if (advance && !pr.queued) {
    pr.queued = true;
    queue_.push_back(product.ID);
    wake_.notify();
  }
  return pr.pool[pr.cur];
}

// Returns the first queued product that may be written now, passing over those still backing off.
// Otherwise the ID is empty and the duration is the shortest wait left: 15 s if two products have
// 15 s and 40 s to go. Zero with an empty ID means nothing is waiting.
std::pair<std::string, base::Duration> refresher::due(base::TimePoint now) {
  base::MutexLock lk(mu_);
  std::optional<base::Duration> shortest;
  for (const auto& id : queue_) {
    auto it = products_.find(id);
    if (it == products_.end()) continue;
    const auto& nb = it->second.notBefore;
    if (!nb || *nb <= now) return {id, base::Duration::zero()};
    const base::Duration left = *nb - now;
    if (!shortest || left < *shortest) shortest = left;
  }
  return {std::string(), shortest.value_or(base::Duration::zero())};
}

void refresher::run(const base::Context& ctx) {
  while (!ctx.done()) {
    {
      base::MutexLock lk(mu_);
      if (notOffered_) return;
    }
    auto [id, wait] = due(base::Clock::now());
    if (!id.empty()) {
      generate(ctx, id);
      continue;
    }
    base::Select sel;
    sel.signal(wake_, [] {});
    // Without a pending back-off no timer is set, and only a newly queued product or the end of
    // the context wakes the loop.
    if (wait > base::Duration::zero()) sel.at(base::Clock::now() + wait, [] {});
    sel.done(ctx, [] {});
    sel.wait();
  }
}

// Doubles once per failure after the first: a minimum of 20 s gives 20, 40, 80 s. Stopping at the
// maximum also keeps a long run of failures from overflowing.
base::Duration refresher::backoffFor(int fails) const {
  base::Duration w = s_.backoffMin;
  for (int i = 1; i < fails && w < s_.backoffMax; ++i) w *= 2;
  return std::min(w, s_.backoffMax);
}

// Copies what the request needs under the lock and writes without it, so next() can go on serving
// turns meanwhile.
void refresher::generate(const base::Context& ctx, const std::string& productID) {
  script::Request req;
  types::Product product;
  {
    base::MutexLock lk(mu_);
    auto it = products_.find(productID);
    if (it == products_.end()) return;
    const productRounds& pr = it->second;
    product = pr.product;
    req = script::RoomRequest(room_, pr.length, pr.product);
    req.Round = static_cast<int>(pr.lastRound + 1);
    req.Previous = pr.pool;
  }

  const auto started = base::Clock::now();
  base::Result<script::Round> got = base::Error::make("no round");
  {
    auto [rctx, release] = base::with_timeout(ctx, s_.timeout);
    got = gen_->GenerateRound(rctx, req);
    release();
  }
  // This tests the outer context, not rctx: a writing that merely ran out of time goes on below as
  // a failure and backs off.
  if (ctx.done()) return;  // the broadcast ended: the product stays queued, nothing changes
  if (!got.ok() && base::is(got.error(), script::ErrNotOffered)) {
    base::MutexLock lk(mu_);
    // Final for this refresher: run() returns, and next() goes back to the stored script.
    notOffered_ = true;
    queue_.clear();
    return;
  }

  base::Error err;
  std::vector<types::ScriptLine> lines;
  if (!got.ok()) {
    err = got.error();
  } else {
    lines = cleanLines(got->Lines, product.Title);
    if (lines.empty()) err = base::Error::make("模型没有返回可用的话术");
  }

  if (err) {
    int fails = 0;
    base::Duration wait{};
    {
      base::MutexLock lk(mu_);
      auto& pr = products_[productID];
      fails = ++pr.fails;
      wait = backoffFor(fails);
      // The product keeps its place in the queue; this time alone holds due() back from it.
      pr.notBefore = base::Clock::now() + wait;
    }
    base::logf("[refresh] {} 新一轮话术生成失败(连续第 {} 次),{} 后重试,先继续播已有话术: {}", product.Title, fails,
               base::format_duration(wait), err);
    if (s_.written) s_.written(err);
    return;
  }

  std::int64_t round = req.Round;
  if (store_) {
    auto appended = store_->AppendRoomScriptRound(room_.ID, productID, lines, s_.keep);
    if (appended.ok()) {
      // The store's number wins over the requested one, and the next request counts on from it.
      round = *appended;
    } else {
      base::logf("[refresh] {} 第 {} 轮话术保存失败(本场仍会使用): {}", product.Title, req.Round, appended.error());
    }
  }

  // Taken before the lines are moved into the pool.
  const std::size_t count = lines.size();
  {
    base::MutexLock lk(mu_);
    auto& pr = products_[productID];
    pr.pool.push_back(std::move(lines));
    pr.trim(s_.keep);
    pr.fresh = true;
    pr.lastRound = round;
    pr.fails = 0;
    pr.notBefore.reset();
    // Only now can the next advancing turn queue the product again.
    pr.queued = false;
    if (auto q = std::find(queue_.begin(), queue_.end(), productID); q != queue_.end()) queue_.erase(q);
  }
  if (s_.written) s_.written({});
  const auto took = std::chrono::round<std::chrono::milliseconds>(base::Clock::now() - started);
  base::logf("[refresh] {} 第 {} 轮话术已就绪: {} 句,用时 {},输出 {} tokens", product.Title, round, count,
             base::format_duration(took), got->CompletionTokens);
}

// Counts the stored script too, so 1 means no written round yet and 0 means no pool.
std::size_t refresher::poolSize(const std::string& productID) {
  base::MutexLock lk(mu_);
  auto it = products_.find(productID);
  return it == products_.end() ? 0 : it->second.pool.size();
}

std::int64_t refresher::lastRound(const std::string& productID) {
  base::MutexLock lk(mu_);
  auto it = products_.find(productID);
  return it == products_.end() ? 0 : it->second.lastRound;
}

std::vector<std::string> refresher::queued() {
  base::MutexLock lk(mu_);
  return queue_;
}

}  // namespace liveloop
