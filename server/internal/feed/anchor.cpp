// The comment feed: intake with junk filter and duplicate window, classification, the picking
// schedule, outcomes and the dashboard window's state.
#include "feed/anchor.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "buyin/capture.h"

namespace feed {

namespace {

// These texts end up in LiveComment::Reason, which is written to JSON as "reason". The tests
// compare them literally, so a change of wording has to be made there too.
constexpr char kSkipSpam[] = "刷屏或无实质内容，未回应";
constexpr char kSkipOld[] = "已过时，未回应";
constexpr char kSkipBacklog[] = "评论较多，已优先回答更要紧的问题";
constexpr char kPendingTimeout[] = "回应超时，未完成";

// With error logging off, a pattern that fails to compile says nothing: RE2 then reports no match
// for every text. After editing a pattern, check that it still matches something.
re2::RE2::Options reOptions() {
  re2::RE2::Options o;  // UTF-8, case-sensitive, "." stops at LF
  o.set_log_errors(false);
  return o;
}

// The patterns overlap on purpose, and the order in which the callers try them decides the result.
// In buy, "有.{0,4}色吗" allows up to four characters in between, so "有白色吗" is a buying question,
// while "有没有黑色" lacks the final "吗" and only matches question.
struct feedPatterns {
  re2::RE2 realChar{"[\\pL\\pN\\p{Han}]", reOptions()};
  re2::RE2 junk{
      "[{};%]|var\\(|rgba?\\(|font-family|box-sizing|!important|"
      "验证码|身份验证|重新发送|预览流|在线人数|我知道了|营收占比|曝光|进房率|停留率",
      reOptions()};
  re2::RE2 buy{
      "多少钱|多少米|价格|价钱|什么价|几块|几元|怎么卖|贵不贵|便宜点|能便宜|便宜吗|优惠|券|打折|折扣|满减|"
      "有活动|什么活动|活动价|包邮|运费|尺码|尺寸|码数|什么码|多大码|穿多大|穿什么码|偏大|偏小|规格|型号|"
      "多重|多少斤|多少克|什么颜色|几个颜色|哪些颜色|有.{0,4}色吗|发货|物流|快递|几天到|多久到|什么时候到|"
      "哪里发|库存|有货|现货|还有吗|还有没有|没货|补货|售后|退货|退换|能退|可以退|能换|可以换|保修|质保|"
      "保质期|无理由|运费险|怎么买|怎么拍|怎么下单|怎么抢|在哪买|哪里买|在哪下单|链接|小黄车|购物车",
      reOptions()};
  re2::RE2 question{
      "[?？]|吗|怎么|怎样|如何|什么|啥|哪|几|多少|多久|干嘛|能不能|可不可以|有没有|是不是|会不会|行不行|"
      "好不好|是否|请问",
      reOptions()};
};

// Built on the first call and shared from then on. Initialising a local static is thread-safe and
// matching does not change an RE2, so junkComment and classifyComment can run without the feed's
// mutex.
const feedPatterns& patterns() {
  static const feedPatterns p;
  return p;
}

bool search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool hasRealChar(std::string_view text) { return search(patterns().realChar, text); }

// RE2 matches encoded text, so the rune is turned back into UTF-8 first. realChar is a single
// character class, which makes a full match mean that this one rune is a letter, a number or a Han
// character.
bool isRealRune(char32_t r) {
  std::string s;
  base::append_rune(s, r);
  return re2::RE2::FullMatch(s, patterns().realChar);
}

// The NUL separators keep the parts apart: user "ab" with text "c" must not give the same key as
// user "a" with text "bc". Kind is part of the key, so a room event and a comment with equal texts
// are not duplicates.
std::string dupKey(const LiveComment& c) {
  std::string k = c.Kind;
  k.push_back('\0');
  k += c.User;
  k.push_back('\0');
  k += c.Text;
  return k;
}

}  // namespace

// ---- Classes ----

std::chrono::nanoseconds anchorMaxAge(CommentClass cls) {
  // The limits grow with priority. next() skips an item only when its age is greater than the
  // limit, so a buying question exactly 180 s old can still be picked.
  switch (cls) {
    case CommentClass::Event:
      return std::chrono::seconds(30);
    case CommentClass::Chat:
      return std::chrono::seconds(60);
    case CommentClass::Question:
      return std::chrono::seconds(120);
    case CommentClass::Buy:
      return std::chrono::seconds(180);
    case CommentClass::Spam:
      break;
  }
  return std::chrono::nanoseconds(0);
}

// Lengths are counted in runes, not bytes, so a Chinese name has the same limit of 24 characters
// as a Latin one. The user name goes through the junk pattern as well, because a dashboard label
// such as "在线人数" can turn up in its place.
bool junkComment(std::string_view user, std::string_view text) {
  if (user.empty() || text.empty()) return true;
  if (base::rune_count(user) > kAnchorMaxUserRunes) return true;
  if (base::rune_count(text) > kAnchorMaxTextRunes) return true;
  if (!hasRealChar(user) || !hasRealChar(text)) return true;
  if (search(patterns().junk, text)) return true;
  if (search(patterns().junk, user)) return true;
  return false;
}

// Only letters, numbers and Han characters count towards substance. "哈哈哈哈哈" has one distinct
// character and "12345" has only digits, so both are spam. Buy is tried before question because
// many buying texts match both: "明天发货吗" contains "发货" and also "吗".
CommentClass classifyComment(std::string_view text) {
  std::set<char32_t> distinct;
  bool allDigits = true;
  for (std::string_view s = text; !s.empty();) {
    const base::DecodedRune d = base::decode_rune(s);
    // Removing at least one byte guarantees that the loop ends even if a decode reports size zero.
    s.remove_prefix(std::max<std::size_t>(d.size, 1));
    if (!isRealRune(d.rune)) continue;
    distinct.insert(d.rune);
    if (d.rune < U'0' || d.rune > U'9') allDigits = false;
  }
  if (distinct.size() < 2 || allDigits) return CommentClass::Spam;
  if (search(patterns().buy, text)) return CommentClass::Buy;
  if (search(patterns().question, text)) return CommentClass::Question;
  return CommentClass::Chat;
}

// Worked out anew on each call from Kind and Text, not stored. Any kind other than empty or
// "comment" is an event, whatever its text says.
CommentClass LiveComment::cls() const {
  if (Kind.empty() || Kind == "comment") return classifyComment(Text);
  return CommentClass::Event;
}

// Replied takes the item out of the waiting set in next(), and the non-empty Status keeps the
// pending timeout there from turning it into a failure.
void LiveComment::skip(std::string reason) {
  Replied = true;
  Status = "skipped";
  Reason = std::move(reason);
}

// ---- Feed ----

AnchorFeed::AnchorFeed(AnchorClock clock, std::string dashboardHost)
    : dashboardHost_(dashboardHost.empty() ? originHost(kAnchorOrigin) : std::move(dashboardHost)),
      clock_(std::move(clock)),
      rng_(std::random_device{}()) {}

void AnchorFeed::setClock(AnchorClock clock) {
  {
    base::MutexLock lk(mu_);
    clock_ = std::move(clock);
  }
  // Raised after the lock is released, so a task woken by it can call tick() at once without
  // waiting for this thread.
  clockChanged_.notify();
}

feedTime AnchorFeed::now() {
  base::MutexLock lk(mu_);
  return clock_.time.now();
}

std::chrono::system_clock::time_point AnchorFeed::wallNow() {
  base::MutexLock lk(mu_);
  return clock_.time.wall();
}

std::chrono::nanoseconds AnchorFeed::tick() {
  base::MutexLock lk(mu_);
  return clock_.tick;
}

// The clamp keeps a supplied source within the range scheduleNext() counts on; a value outside it
// would stretch the interval or move it into the past.
double AnchorFeed::random() {
  if (clock_.random) return std::clamp(clock_.random(), 0.0, 1.0);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

bool AnchorFeed::dashboardPage(const std::string& url) const {
  return !url.empty() && url.find("login") == std::string::npos && url.find(dashboardHost_) != std::string::npos;
}

// Two clocks are used: the steady one for the freshness test in status(), the wall one for the
// time handed out by deliveringAt(). A beat that does not qualify leaves deliveringAt_ at its
// earlier value.
void AnchorFeed::heartbeat(std::string url, bool panelFound) {
  base::MutexLock lk(mu_);
  hbURL_ = std::move(url);
  hbTime_ = clock_.time.now();
  panelFound_ = panelFound;
  if (panelFound && dashboardPage(hbURL_)) deliveringAt_ = clock_.time.wall();
}

// A heartbeat exactly kAnchorHeartbeatFresh old already counts as a closed window. Logged in is
// never reported without open, even if the last page was the dashboard.
std::pair<bool, bool> AnchorFeed::status() {
  base::MutexLock lk(mu_);
  const feedTime t = clock_.time.now();
  const bool open = hbTime_ && t - *hbTime_ < kAnchorHeartbeatFresh;
  return {open, open && dashboardPage(hbURL_)};
}

std::optional<std::chrono::system_clock::time_point> AnchorFeed::deliveringAt() {
  base::MutexLock lk(mu_);
  return deliveringAt_;
}

bool AnchorFeed::add(LiveComment c) { return addAt(std::move(c), now()); }

// Expired keys are swept before the lookup, so an item seen 181 s ago is accepted again while one
// seen 180 s ago is still a duplicate. A duplicate does not renew its key: the window runs from
// the first intake, and a text repeated steadily gets through again once it has passed.
bool AnchorFeed::addAt(LiveComment c, feedTime now) {
  base::MutexLock lk(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second > kAnchorDedupeTTL) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  if (c.Kind.empty()) c.Kind = "comment";
  const std::string key = dupKey(c);
  if (seen_.count(key)) return false;
  seen_[key] = now;
  c.At = buyin::rfc3339Local(clock_.time.wall());
  c.at = now;
  recent_.push_back(std::move(c));
  while (recent_.size() > kAnchorRecentKeep) recent_.pop_front();
  // Counts every item taken in, so it keeps growing after the deque starts dropping its oldest
  // entries.
  ++total_;
  return true;
}

// Spreads the replies around the interval by a factor from 0.7 to 1.3: with 30 s the next one
// falls due 21 to 39 s after now.
void AnchorFeed::scheduleNext(feedTime now) {
  const double r = random();
  const double ns = static_cast<double>(replyEvery_.count()) * (0.7 + 0.6 * r);
  nextReply_ = now + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Each call first settles waiting items that are spam or too old and fails handed-over ones that
// got no outcome, then decides on a pick. The sweep comes before the gap test, so items are
// settled even on calls that return nothing. With auto-reply off neither happens. The candidates
// hold indexes into recent_, which must not gain or lose entries until the pick is made.
std::optional<LiveComment> AnchorFeed::next(feedTime now) {
  base::MutexLock lk(mu_);
  if (!autoReply_) return std::nullopt;

  struct cand {
    std::size_t idx;
    CommentClass cls;
  };
  std::vector<cand> comments, events;
  for (std::size_t i = 0; i < recent_.size(); ++i) {
    LiveComment& it = recent_[i];
    if (!it.Replied) {
      const CommentClass c = it.cls();
      if (c == CommentClass::Spam) {
        it.skip(kSkipSpam);
      } else if (now - it.at > anchorMaxAge(c)) {
        it.skip(kSkipOld);
      } else {
        (c > CommentClass::Event ? comments : events).push_back({i, c});
      }
    } else if (it.Status.empty() && it.pickedAt && now - *it.pickedAt > kAnchorPendingTimeout) {
      it.Status = "failed";
      it.Reason = kPendingTimeout;
    }
  }

  // An interval below 15 s shortens the gap as well; otherwise a setting of 10 s could not be
  // kept.
  const auto gap = std::min<std::chrono::nanoseconds>(replyEvery_, kAnchorMinGap);
  if (lastPick_ && now - *lastPick_ < gap) return std::nullopt;
  const bool due = !(nextReply_ && now < *nextReply_);

  // Highest class first, and within a class the newest first, since a higher index means a later
  // intake.
  std::stable_sort(comments.begin(), comments.end(), [](const cand& a, const cand& b) {
    if (a.cls != b.cls) return a.cls > b.cls;
    return a.idx > b.idx;
  });
  // A buying question may go before the schedule is due, but it has already had to pass the gap
  // test above.
  if (!comments.empty() && (due || comments.front().cls == CommentClass::Buy)) {
    LiveComment& taken = recent_[comments.front().idx];
    taken.Replied = true;
    taken.pickedAt = now;
    // When more than five comments remain after the pick, the backlog is cut to the first three of
    // class Question or higher in sorted order. Chat is skipped outright. With five or fewer, all
    // stay waiting.
    if (comments.size() - 1 > kAnchorBurst) {
      std::size_t kept = 0;
      for (std::size_t j = 1; j < comments.size(); ++j) {
        if (comments[j].cls >= CommentClass::Question && kept < kAnchorBacklogKeep) {
          ++kept;
          continue;
        }
        recent_[comments[j].idx].skip(kSkipBacklog);
      }
    }
    lastPick_ = now;
    scheduleNext(now);
    return taken;
  }
  // Events get a turn only when no comment is waiting, and the newest is taken. lastPick_ is left
  // alone so that a buying question arriving right after is not held back by the gap; other
  // comments still wait for the new schedule.
  if (due && comments.empty() && !events.empty()) {
    LiveComment& taken = recent_[events.back().idx];
    taken.Replied = true;
    taken.pickedAt = now;
    scheduleNext(now);
    return taken;
  }
  return std::nullopt;
}

// Searches from the back because the same user and text can be in the deque twice once the
// duplicate window has passed. The pointer goes into recent_, so use it only under mu_ and before
// the deque changes.
LiveComment* AnchorFeed::newest(const std::string& user, const std::string& text) {
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->User == user && it->Text == text) return &*it;
  }
  return nullptr;
}

// Puts the item in the same state as a pick by next(): an old outcome is erased and the pending
// timeout starts from now.
void AnchorFeed::markReplied(const std::string& user, const std::string& text) {
  base::MutexLock lk(mu_);
  LiveComment* c = newest(user, text);
  if (!c) return;
  c->Replied = true;
  c->Reply.clear();
  c->Status.clear();
  c->Reason.clear();
  c->pickedAt = clock_.time.now();
}

void AnchorFeed::setStatus(const std::string& user, const std::string& text, const std::string& status,
                           const std::string& reason) {
  base::MutexLock lk(mu_);
  LiveComment* c = newest(user, text);
  if (!c) return;
  c->Replied = true;
  c->Status = status;
  c->Reason = reason;
}

void AnchorFeed::outcome(const liveloop::Event& ev) {
  if (ev.Type != liveloop::EventType::Comment || !ev.Payload.is_object()) return;
  // One value that is not a string rejects the whole payload before anything is changed, and it
  // means the get below cannot fail on a type. A missing key reads as empty, so an outcome without
  // a reason clears the earlier one.
  for (const auto& [k, v] : ev.Payload.items()) {
    if (!v.is_string()) return;
  }
  auto text = [&](const char* key) -> std::string {
    auto it = ev.Payload.find(key);
    return it == ev.Payload.end() ? std::string() : it->get<std::string>();
  };
  base::MutexLock lk(mu_);
  LiveComment* c = newest(text("user"), text("text"));
  if (!c) return;
  c->Reply = text("reply");
  c->Status = text("status");
  c->Reason = text("reason");
  c->Replied = true;
}

AnchorFeed::Snapshot AnchorFeed::snapshot() {
  base::MutexLock lk(mu_);
  return Snapshot{std::vector<LiveComment>(recent_.begin(), recent_.end()), total_, autoReply_};
}

// The duplicate keys go too, so a cleared comment can be taken in again at once. The total and the
// reply schedule are kept.
void AnchorFeed::clearRecent() {
  base::MutexLock lk(mu_);
  recent_.clear();
  seen_.clear();
}

void AnchorFeed::addSample(base::json::Value raw) {
  base::MutexLock lk(mu_);
  samples_.push_back(std::move(raw));
  while (samples_.size() > kAnchorSamplesMax) samples_.pop_front();
}

std::vector<base::json::Value> AnchorFeed::samples() {
  base::MutexLock lk(mu_);
  return {samples_.begin(), samples_.end()};
}

bool AnchorFeed::capture() {
  base::MutexLock lk(mu_);
  return capture_;
}

bool AnchorFeed::panelFound() {
  base::MutexLock lk(mu_);
  return panelFound_;
}

std::chrono::nanoseconds AnchorFeed::replyEvery() {
  base::MutexLock lk(mu_);
  return replyEvery_;
}

void AnchorFeed::applySettings(std::optional<bool> autoReplyOn, std::optional<bool> captureOn,
                               std::optional<std::int64_t> everySec) {
  base::MutexLock lk(mu_);
  if (autoReplyOn) {
    autoReply_ = *autoReplyOn;
    if (autoReply_) {
      const feedTime t = clock_.time.now();
      // Scheduling from half an interval back brings the first reply forward: with 30 s it falls
      // due 6 to 24 s from now, not 21 to 39.
      scheduleNext(t - replyEvery_ / 2);
    }
  }
  if (captureOn) capture_ = *captureOn;
  // A value outside the limits is ignored, not clamped, and the current interval stays. A reply
  // already scheduled keeps its time.
  if (everySec && *everySec >= kAnchorMinReplyEvery.count() && *everySec <= kAnchorMaxReplyEvery.count()) {
    replyEvery_ = std::chrono::seconds(*everySec);
  }
}

std::string AnchorFeed::kindOf(const std::string& user, const std::string& text) {
  base::MutexLock lk(mu_);
  LiveComment* c = newest(user, text);
  return c ? c->Kind : std::string("comment");
}

}  // namespace feed
