/*
 * Sorts output devices into kinds by words in their names, and keeps the waiting line of clips for
 * the device player. Clips are stored in arrival order and the next one is chosen only when it is
 * taken or peeked at, by priority first and sequence number second. The queue's state is guarded
 * by mu, and the methods ending in Locked expect the caller to hold it already.
 */
#include "audio/player.h"

#include <algorithm>

#include <array>

#include "base/text.h"

namespace audio {

const char* const kKindVirtual = "virtual";
const char* const kKindWired = "wired";
const char* const kKindBuiltin = "builtin";
const char* const kKindOther = "other";

namespace {

// Names are lowercased before the search, so a marker with an ASCII capital would never match.
constexpr std::array<std::string_view, 12> kVirtualMarkers = {
    "blackhole",   "soundflower",   "loopback",      "vb-audio",     "vb-cable",    "cable input",
    "cable output", "voicemeeter", "virtual cable", "virtual audio", "obs virtual", "existential audio"};

constexpr std::array<std::string_view, 13> kWiredMarkers = {
    "headphone", "耳机",     "line out",  "line-out",  "usb-c",         "usb c", "type-c",
    "typec",     "usb audio", "usb-audio", "audio adapter", "3.5mm", "dac"};

// The last two end in a space and an opening parenthesis ("Speakers (Realtek ...)").
constexpr std::array<std::string_view, 12> kBuiltinMarkers = {
    "built-in",   "builtin",          "内置",    "macbook", "imac",       "mac mini",
    "mac studio", "internal speaker", "realtek", "扬声器",  "speakers (", "speaker ("};

template <std::size_t N>
bool containsAny(const std::string& s, const std::array<std::string_view, N>& markers) {
  for (auto m : markers) {
    if (s.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string ShownName(const std::string& name) {
  return name == "System audio output device" ? std::string("系统默认输出") : name;
}

std::string ClassifyDevice(std::string_view name) {
  const std::string s = base::to_lower_ascii(base::trim_space(name));
  // The order decides for names that fit two lists: "USB-C Built-in" holds "usb-c" and "built-in"
  // and comes out as wired.
  if (containsAny(s, kVirtualMarkers)) return kKindVirtual;
  if (containsAny(s, kWiredMarkers)) return kKindWired;
  if (containsAny(s, kBuiltinMarkers)) return kKindBuiltin;
  return kKindOther;
}

void priorityQueue::push(types::AudioRef ref, Priority p) {
  {
    base::MutexLock lk(mu);
    items.push_back(queuedItem{std::move(ref), p, seqCtr});
    ++seqCtr;
  }
  cond.notify_one();
}

void priorityQueue::pushFront(types::AudioRef ref, Priority p) {
  {
    base::MutexLock lk(mu);
    (void)pushFrontLocked(std::move(ref), p);
  }
  cond.notify_one();
}

long long priorityQueue::pushFrontLocked(types::AudioRef ref, Priority p) {
  // Within a priority the lowest sequence number goes first, so one below the lowest of that
  // priority puts the clip in front; without others of its priority any number will do, and
  // the next fresh one keeps the numbers of later pushes above it.
  std::optional<long long> lowest;
  for (const auto& it : items) {
    if (it.p == p && (!lowest || it.seq < *lowest)) lowest = it.seq;
  }
  // With sequence numbers 0 and 2 waiting in this priority, the clip gets -1 and the next one put
  // in front gets -2, so numbers can be negative. A number shared with another priority does no
  // harm, since numbers are compared only within one.
  const long long seq = lowest ? *lowest - 1 : seqCtr++;
  items.push_back(queuedItem{std::move(ref), p, seq});
  return seq;
}

std::optional<queuedItem> priorityQueue::waitPop() {
  base::MutexLock lk(mu);
  // A closed queue that still holds clips passes this wait too, so the consumer drains it before
  // popLocked answers nullopt.
  cond.wait(mu, [&]() REQUIRES(mu) { return !items.empty() || closed; });
  return popLocked();
}

std::size_t priorityQueue::bestLocked() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const auto& it = items[i];
    const auto& b = items[best];
    if (it.p > b.p || (it.p == b.p && it.seq < b.seq)) best = i;
  }
  return best;
}

const queuedItem* priorityQueue::peekLocked() const {
  if (items.empty()) return nullptr;
  return &items[bestLocked()];
}

std::optional<queuedItem> priorityQueue::popLocked() {
  if (items.empty()) return std::nullopt;
  const std::size_t best = bestLocked();
  // The clip is moved out before erase shifts the later ones down, which keeps the rest in arrival
  // order.
  queuedItem out = std::move(items[best]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(best));
  return out;
}

int priorityQueue::length() {
  base::MutexLock lk(mu);
  return static_cast<int>(items.size());
}

void priorityQueue::clear() {
  base::MutexLock lk(mu);
  items.clear();
}

void priorityQueue::close() {
  {
    base::MutexLock lk(mu);
    if (closed) return;
    closed = true;
  }
  cond.notify_all();
}

std::unique_ptr<priorityQueue> newPriorityQueue() { return std::make_unique<priorityQueue>(); }

std::chrono::nanoseconds gapFromMillis(std::int64_t ms) {
  constexpr std::int64_t kHour = 3600 * 1000;
  // Clamping comes before the conversion to nanoseconds: one hour is 3.6e12 ns and fits easily,
  // while 1e13 ms would be 1e19 ns, beyond a signed 64-bit count.
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kHour));
}

}  // namespace audio
