#include "audio/device_player.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "audio/priority.h"
#include "base/log.h"
#include "base/stack.h"
#include "base/text.h"

namespace audio {

const char* const kReasonNoDevice = "没有可用的输出设备";
const char* const kReasonStopped = "输出设备已停止工作，可能被拔出或被系统停用";
const char* const kReasonUnresponsive = "输出设备没有响应，音频回调已停止";

struct DevicePlayer::Private {};

namespace {

template <class... A>
void alogf(fmt::format_string<A...> f, A&&... args) {
  base::log_line("[audio] " + fmt::format(f, std::forward<A>(args)...));
}

base::Error sdlError() { return base::Error::make(SDL_GetError()); }

// A name cut to at most max bytes without splitting a UTF-8 sequence.
std::string cutName(std::string name, std::size_t max) {
  if (auto z = name.find('\0'); z != std::string::npos) name.resize(z);
  if (name.size() <= max) return name;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  return name;
}

// No allowed changes: SDL converts to exactly this format and buffer size (letting it change
// the buffer size overflows the callback's buffer on the dummy driver).
base::Result<SDL_AudioDeviceID> openSDLDevice(const char* name, const SDL_AudioSpec& want) {
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
  if (id == 0) return sdlError();
  return id;
}

}  // namespace

std::string deviceIDFromBytes(std::string_view bytes) {
  std::size_t n = bytes.size();
  while (n > 1 && bytes[n - 1] == '\0') --n;
  if (n == 0) return "00";
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::size_t silenceBytes(long long gapMs) {
  const long long ms = std::clamp<long long>(gapMs, 0, kMaxGap.count());
  // Whole milliseconds: frames = ms × 1e6 ns × 48000 ÷ 1e9 = ms × 48, exactly.
  const long long frames = ms * (kDeviceSampleRate / 1000);
  return static_cast<std::size_t>(frames) * kDeviceBytesPerFrame;
}

DevicePlayer::outputDevice::~outputDevice() {
  if (id != 0) SDL_CloseAudioDevice(id);
}

DevicePlayer::DevicePlayer(const Private&, DevicePlayerOptions opts)
    : opts_(std::move(opts)), queue_(newPriorityQueue()), events_(newEventChan()) {}

DevicePlayer::~DevicePlayer() { (void)Stop(); }

base::Result<std::shared_ptr<DevicePlayer>> NewDevicePlayer(DevicePlayerOptions opts) {
  // The server installs no signal handlers; SDL's events would otherwise take over SIGINT and
  // SIGTERM, and the process would no longer end when it is told to.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
    return base::errorf("audio: initialise audio system: {}", sdlError());
  }
  auto p = std::make_shared<DevicePlayer>(DevicePlayer::Private{}, std::move(opts));
  p->sdlUp_ = true;
  SDL_AddEventWatch(&DevicePlayer::sdlEventWatch, p.get());
  p->startDevice();
  DevicePlayer* raw = p.get();
  p->tasks_.go("consume", [raw](const base::Context&) {
    try {
      raw->consume();
    } catch (...) {
      alogf("consume task ended by an error: {}", base::exception_text(std::current_exception()));
    }
  });
  p->tasks_.go("monitor", [raw](const base::Context&) {
    try {
      raw->monitor();
    } catch (...) {
      alogf("monitor task ended by an error: {}", base::exception_text(std::current_exception()));
    }
  });
  return p;
}

// ---- devices ----

void DevicePlayer::startDevice() {
  if (auto err = ensureDevice()) {
    alogf("startup device init failed (no audio until a device is available): {}", err);
    markLost(kReasonNoDevice);
  }
}

base::Error DevicePlayer::ensureDevice() {
  std::optional<std::string> name;
  {
    base::MutexLock lk(mu_);
    name = deviceName_;
  }
  return swapDevice(name);
}

base::Error DevicePlayer::swapDevice(const std::optional<std::string>& name) {
  std::unique_ptr<outputDevice> old;
  {
    base::MutexLock lk(mu_);
    if (stopped_) return {};
    const std::uint32_t token = devSeq_.fetch_add(1) + 1;
    auto opened = openDevice(name, token);
    if (!opened && device_ &&
        opened.error().text().find("already open") != std::string::npos) {
      // Drivers with a single default device allow one open device at a time: close the old
      // one first; if the new one still fails, bring the old one back.
      liveDev_.store(0);
      livePair_.store(0);
      device_.reset();
      opened = openDevice(name, token);
      if (!opened) {
        if (auto back = openDevice(deviceName_, token)) {
          device_ = std::move(*back);
          liveDev_.store(token);
          livePair_.store((static_cast<std::uint64_t>(device_->id) << 32) | token);
          SDL_PauseAudioDevice(device_->id, 0);
          if (SDL_GetAudioDeviceStatus(device_->id) == SDL_AUDIO_STOPPED) markStopped(token);
        } else {
          // Neither opens: no device is left. Lost, so that the monitor keeps reopening the
          // chosen one and the clips waiting are not silently held back.
          alogf("reopening the previous output device failed too: {}", back.error());
          markLost(kReasonNoDevice);
        }
        return opened.error();
      }
    }
    if (!opened) return opened.error();
    old = std::move(device_);
    device_ = std::move(*opened);
    deviceName_ = name;
    liveDev_.store(token);
    livePair_.store((static_cast<std::uint64_t>(device_->id) << 32) | token);
    old.reset();  // closing waits for the old device's last callback
    markRestored();
    SDL_PauseAudioDevice(device_->id, 0);
    // SDL disables a device whose output fails (the disk driver at its first short write) and
    // reports it removed at once, often before the device was live here or before its return
    // was told: that report found nothing to mark. The device's status still tells.
    if (SDL_GetAudioDeviceStatus(device_->id) == SDL_AUDIO_STOPPED) markStopped(token);
  }
  return {};
}

void DevicePlayer::markStopped(std::uint32_t token) {
  std::uint32_t expected = token;
  liveDev_.compare_exchange_strong(expected, 0);  // from now on it gets silence
  markLost(kReasonStopped);
}

base::Result<std::unique_ptr<DevicePlayer::outputDevice>> DevicePlayer::openDevice(
    const std::optional<std::string>& name, std::uint32_t token) {
  auto dev = std::make_unique<outputDevice>();
  dev->owner = this;
  dev->token = token;
  const int period = std::clamp(opts_.periodMillis, 1, 1000);
  SDL_AudioSpec want{};
  want.freq = kDeviceSampleRate;
  want.format = AUDIO_S16LSB;
  want.channels = kDeviceChannels;
  want.samples = static_cast<Uint16>(kDeviceSampleRate * period / 1000);
  want.callback = &DevicePlayer::sdlCallback;
  want.userdata = dev.get();
  auto id = opts_.open ? opts_.open(name ? name->c_str() : nullptr, want)
                      : openSDLDevice(name ? name->c_str() : nullptr, want);
  if (!id) return base::errorf("audio: init playback device: {}", id.error());
  dev->id = *id;
  // Left paused: the caller starts it once the device is in place and its return announced, so
  // no clip can start on it before "device.restored" is sent.
  return dev;
}

void DevicePlayer::sdlCallback(void* userdata, Uint8* stream, int len) noexcept {
  auto* dev = static_cast<outputDevice*>(userdata);
  if (len <= 0) return;
  dev->owner->onDeviceData(dev->token, stream, static_cast<std::size_t>(len));
}

int DevicePlayer::sdlEventWatch(void* userdata, SDL_Event* ev) noexcept {
  if (ev == nullptr || ev->type != SDL_AUDIODEVICEREMOVED || ev->adevice.iscapture != 0) return 0;
  // which 0 names no open device (the default's stream moved elsewhere): nothing to do.
  if (ev->adevice.which == 0) return 0;
  auto* self = static_cast<DevicePlayer*>(userdata);
  const std::uint64_t pair = self->livePair_.load();
  if (static_cast<SDL_AudioDeviceID>(pair >> 32) != ev->adevice.which) return 0;
  try {
    self->onDeviceStopped(static_cast<std::uint32_t>(pair));
  } catch (...) {
  }
  return 0;
}

void DevicePlayer::onDeviceData(std::uint32_t token, std::uint8_t* out, std::size_t n) noexcept {
  if (token != liveDev_.load()) {
    std::memset(out, 0, n);
    return;
  }
  beat_.fetch_add(1);
  try {
    onData(out, n);
  } catch (...) {
    std::memset(out, 0, n);
  }
}

void DevicePlayer::onData(std::uint8_t* out, std::size_t n) {
  base::MutexLock lk(playMu_);
  std::size_t off = 0;
  while (off < n) {
    if (!cur_) {
      std::optional<playback> next;
      {
        // Judged in the step that takes it: a clear comes before (it took the clip out) or after
        // (it cuts the clip that then plays), never in between.
        base::MutexLock ql(queue_->mu);
        while (!next && !ready_.empty()) {
          next = std::move(ready_.front().pb);
          ready_.pop_front();
          if (stale(next->p, next->gen, next->scriptGen)) next.reset();
        }
      }
      if (!next) {
        std::memset(out + off, 0, n - off);
        break;
      }
      queue_->cond.notify_all();  // a ready place is free: the consume task stages the next clip
      cur_ = std::move(next);
      emitEvent(EventType::SentenceStart, cur_->text, cur_->owner);
    }
    const std::size_t take = std::min(cur_->pcm.size() - cur_->pos, n - off);
    std::memcpy(out + off, cur_->pcm.data() + cur_->pos, take);
    cur_->pos += take;
    off += take;
    if (cur_->pos >= cur_->pcm.size()) {
      emitEvent(EventType::SentenceEnd, cur_->text, cur_->owner);
      cur_.reset();
    }
  }
}

void DevicePlayer::onDeviceStopped(std::uint32_t token) {
  // SDL goes on calling a removed device back; from now on it gets silence, and the clip that
  // plays waits for the reopened device.
  std::uint32_t expected = token;
  if (liveDev_.compare_exchange_strong(expected, 0)) markLost(kReasonStopped);
}

base::Result<std::vector<std::pair<Device, std::string>>> DevicePlayer::listDevices() {
  const int n = SDL_GetNumAudioDevices(0);
  if (n < 0) return base::errorf("audio: enumerate playback devices: {}", sdlError());
  std::optional<std::string> defName;
  char* dn = nullptr;
  SDL_AudioSpec spec{};
  if (SDL_GetDefaultAudioInfo(&dn, &spec, 0) == 0 && dn != nullptr) defName = dn;
  SDL_free(dn);
  std::vector<std::pair<Device, std::string>> out;
  for (int i = 0; i < n; ++i) {
    const char* raw = SDL_GetAudioDeviceName(i, 0);
    std::string full = raw ? raw : "";
    Device d;
    d.ID = deviceIDFromBytes(full);
    d.Name = cutName(full, 256);
    d.Default = defName ? (full == *defName) : (i == 0);
    d.Kind = ClassifyDevice(d.Name);
    out.emplace_back(std::move(d), std::move(full));
  }
  return out;
}

base::Result<std::vector<Device>> DevicePlayer::Devices() {
  auto list = listDevices();
  if (!list) return list.error();
  std::vector<Device> out;
  for (auto& [d, name] : *list) out.push_back(std::move(d));
  return out;
}

base::Error DevicePlayer::SetDevice(const std::string& id) {
  auto list = listDevices();
  if (!list) return list.error();
  for (auto& [d, name] : *list) {
    if (d.ID != id) continue;
    if (auto err = swapDevice(name)) return err;
    interruptPlayback();
    return {};
  }
  return base::errorf("audio: playback device {} not found", base::quote(id));
}

void DevicePlayer::pauseLiveDeviceForTest() {
  base::MutexLock lk(mu_);
  if (device_) SDL_PauseAudioDevice(device_->id, 1);
}

void DevicePlayer::resumeLiveDeviceForTest() {
  base::MutexLock lk(mu_);
  if (device_) SDL_PauseAudioDevice(device_->id, 0);
}

// ---- queue and playback ----

base::Error DevicePlayer::Enqueue(types::AudioRef ref, Priority p) {
  {
    base::MutexLock lk(mu_);
    if (stopped_) return base::Error::make("audio: player stopped");
  }
  queue_->push(std::move(ref), p);
  return {};
}

int DevicePlayer::QueueLen() { return queue_->length(); }

std::shared_ptr<EventChan> DevicePlayer::Events() { return events_; }

void DevicePlayer::SetGap(std::chrono::nanoseconds gap) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
  gapMs_.store(ms < 0 ? 0 : ms);
}

namespace {

// Moves the script's clips (priority List) of from to the end of to; the others keep their order.
template <class From, class To, class PriorityOf>
void moveScriptClips(From& from, To& to, PriorityOf priorityOf) {
  for (auto it = from.begin(); it != from.end();) {
    if (priorityOf(*it) != Priority::List) {
      ++it;
      continue;
    }
    to.push_back(std::move(*it));
    it = from.erase(it);
  }
}

}  // namespace

// Both clears work in one step under the play lock and the queue's mu: the waiting clips, the
// ready ones, those put back and the one that plays are judged together, so a clip on its way
// from one place to the next is neither missed nor cut after it started anew. A clip the
// consume task prepares meanwhile is dropped when it is placed (its generation is old). The
// generation moves on under the queue's mu, where the consume task takes a clip and reads it: a
// clip taken before the clear has the old one, one taken after it was queued after it. What is
// dropped is freed after the locks.
base::Error DevicePlayer::Clear() {
  std::vector<queuedItem> items;
  std::vector<staged> ready;
  std::vector<decltype(putBack_)::node_type> back;
  std::optional<playback> cut;
  {
    base::MutexLock pl(playMu_);
    base::MutexLock ql(queue_->mu);
    scriptGen_.fetch_add(1);
    moveScriptClips(queue_->items, items, [](const queuedItem& i) { return i.p; });
    moveScriptClips(ready_, ready, [](const staged& s) { return s.p; });
    for (auto it = putBack_.begin(); it != putBack_.end();) {
      auto at = it++;
      if (at->first.first == Priority::List) back.push_back(putBack_.extract(at));
    }
    if (cur_ && cur_->p == Priority::List) {
      cut = std::move(cur_);
      cur_.reset();
    }
  }
  // Ready places may have come free while the clips that stay wait in the queue.
  queue_->cond.notify_all();
  return {};
}

std::vector<types::AudioRef> DevicePlayer::ClearAll() {
  std::vector<queuedItem> items;
  std::deque<staged> ready;
  std::map<std::pair<Priority, long long>, playback> back;
  std::optional<playback> cut;
  std::vector<types::AudioRef> dropped;
  {
    base::MutexLock pl(playMu_);
    base::MutexLock ql(queue_->mu);
    gen_.fetch_add(1);
    items.swap(queue_->items);
    ready.swap(ready_);
    back.swap(putBack_);
    cut = std::move(cur_);
    cur_.reset();
    if (staging_) dropped.push_back(types::AudioRef{staging_->text, staging_->path, "", staging_->owner});
  }
  // The clips put back are among the waiting ones.
  for (queuedItem& item : items) {
    item.ref.Bytes.clear();
    dropped.push_back(std::move(item.ref));
  }
  for (staged& s : ready) {
    dropped.push_back(types::AudioRef{std::move(s.pb.text), std::move(s.path), "", std::move(s.pb.owner)});
  }
  return dropped;
}

bool DevicePlayer::stale(Priority p, std::uint64_t g, std::uint64_t sg) const {
  return g != gen_.load() || (p == Priority::List && sg != scriptGen_.load());
}

void DevicePlayer::interruptPlayback() {
  std::optional<playback> dropped;
  {
    base::MutexLock lk(playMu_);
    dropped = std::move(cur_);
    cur_.reset();
  }
}

void DevicePlayer::emitEvent(EventType type, std::string text, types::ClipOwner owner) {
  emit(*events_, PlaybackEvent{type, std::move(text), queue_->length(), std::move(owner)});
}

bool DevicePlayer::wantsNextLocked() const {
  const queuedItem* next = queue_->peekLocked();
  if (next == nullptr) return false;
  return ready_.size() < readyPlaces() || next->p > ready_.back().p;
}

void DevicePlayer::consume() {
  if (auto err = opts_.raisePriority ? opts_.raisePriority() : raiseStagingPriority()) {
    alogf("the staging task keeps its normal priority: {}", err);
  }
  base::MutexLock lk(queue_->mu);
  while (true) {
    queue_->cond.wait(queue_->mu, [&]() REQUIRES(queue_->mu) { return queue_->closed || wantsNextLocked(); });
    if (queue_->closed) return;
    queuedItem item = std::move(*queue_->popLocked());
    staging_ = held{item.ref.Text, item.ref.Path, item.ref.Owner};
    std::optional<playback> prepared;
    if (auto it = putBack_.find({item.p, item.seq}); it != putBack_.end()) {
      prepared = std::move(it->second);
      putBack_.erase(it);
    }
    const std::uint64_t g = gen_.load();
    const std::uint64_t sg = scriptGen_.load();
    lk.unlock();
    std::optional<playback> pb = stage(item, g, sg, std::move(prepared));
    if (pb) {
      lk.lock();
      place(std::move(item), std::move(*pb));
    } else {
      item = {};  // its bytes are freed outside the lock
      lk.lock();
    }
    staging_.reset();
  }
}

std::optional<DevicePlayer::playback> DevicePlayer::stage(const queuedItem& item,
                                                          std::uint64_t g, std::uint64_t sg,
                                                          std::optional<playback> prepared) {
  const types::AudioRef& ref = item.ref;
  const long long gapMs = gapMs_.load();
  const std::size_t silence = gapMs > 0 ? silenceBytes(gapMs) : 0;
  if (prepared) {
    // Put back earlier, decoded already: only its silence follows the gap of now.
    prepared->pcm.resize(prepared->speech);
    prepared->pcm.resize(prepared->speech + silence, 0);
    prepared->pos = 0;
    prepared->gen = g;  // read in the step that took it out of the put-back ones
    prepared->scriptGen = sg;
    return prepared;
  }
  try {
    auto pcm = opts_.decode ? opts_.decode(ref) : decodeToPCM(ref);
    if (!pcm) {
      alogf("decode failed, skipping sentence {}: {}", base::quote(ref.Text), pcm.error());
      if (removeIfCached(ref.Path)) alogf("removed undecodable cache file {}", ref.Path);
      emitEvent(EventType::SentenceEnd, ref.Text, ref.Owner);
      return std::nullopt;
    }
    const std::vector<int16_t> samples =
        convertPCM(pcm->samples, pcm->rate, pcm->channels, kDeviceSampleRate, kDeviceChannels);
    if (samples.empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2 + silence);
    for (int16_t s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    const std::size_t speech = bytes.size();
    bytes.resize(speech + silence, 0);
    if (stale(item.p, g, sg)) return std::nullopt;
    return playback{ref.Text, ref.Path, ref.Owner, std::move(bytes), speech, 0, item.p, g, sg};
  } catch (...) {
    const std::string what = base::exception_text(std::current_exception());
    {
      base::MutexLock lk(statusMu_);
      ++panics_;
      lastPanic_ = what;
    }
    base::log_with_stack(fmt::format("[audio] panic while decoding {}, sentence skipped: {}", base::quote(ref.Text), what));
    try {
      (void)removeIfCached(ref.Path);
    } catch (...) {
    }
    emitEvent(EventType::SentenceEnd, ref.Text, ref.Owner);
    return std::nullopt;
  }
}

void DevicePlayer::place(queuedItem item, playback pb) {
  // Called with the queue's mu held. A clear since the clip was taken drops it; the clear's own
  // sweep of the queue and the ready clips comes after this, or came before and changed the
  // generation.
  if (stale(pb.p, pb.gen, pb.scriptGen)) return;
  // Kept prepared; its silence is made again for the gap of the moment it is staged again.
  auto putBack = [&](playback back, Priority p, std::string path) REQUIRES(queue_->mu) {
    types::AudioRef ref;
    ref.Text = back.text;
    ref.Path = std::move(path);
    ref.Owner = back.owner;
    const long long seq = queue_->pushFrontLocked(std::move(ref), p);
    putBack_.insert_or_assign({p, seq}, std::move(back));
  };
  if (ready_.size() >= readyPlaces() && ready_.back().p >= item.p) {
    // Only the consume task fills the ready places, and it took this clip for being higher
    // than the last ready one; should that ever not hold, this one waits, never the others.
    putBack(std::move(pb), item.p, std::move(item.ref.Path));
    return;
  }
  // Before every lower clip, behind those of its own priority (they came first).
  auto at = std::find_if(ready_.begin(), ready_.end(), [&](const staged& s) { return s.p < item.p; });
  ready_.insert(at, staged{std::move(pb), item.p, std::move(item.ref.Path)});
  if (ready_.size() > readyPlaces()) {
    // The last ready clip no longer fits: it goes back to the front of its priority, with no
    // event, in the same step, so the ready clips never run short between them.
    staged last = std::move(ready_.back());
    ready_.pop_back();
    putBack(std::move(last.pb), last.p, std::move(last.path));
  }
}

std::set<std::string> DevicePlayer::ClipPaths() {
  std::set<std::string> out;
  auto add = [&out](const std::string& path) {
    if (!path.empty()) out.insert(path);
  };
  // Both locks at once, so that a clip on its way from one place to the next is seen.
  base::MutexLock pl(playMu_);
  if (cur_) add(cur_->path);
  base::MutexLock ql(queue_->mu);
  for (const queuedItem& item : queue_->items) add(item.ref.Path);
  for (const staged& s : ready_) add(s.path);
  if (staging_) add(staging_->path);
  return out;
}

std::size_t DevicePlayer::readyPlaces() const {
  return static_cast<std::size_t>(std::max(1, opts_.readyClips));
}

std::size_t DevicePlayer::readyForTest() {
  base::MutexLock ql(queue_->mu);
  return ready_.size();
}

// ---- monitor and health ----

void DevicePlayer::monitor() {
  base::MutexLock lk(stopMu_);
  while (true) {
    if (monitorCond_.wait_for(stopMu_, opts_.monitorTick, [&]() REQUIRES(stopMu_) { return stopping_; })) return;
    lk.unlock();
    // The event watch has seen every audio event already; keep SDL's queue from growing.
    SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
    checkDevice();
    lk.lock();
  }
}

void DevicePlayer::checkDevice() {
  bool lost;
  {
    base::MutexLock lk(statusMu_);
    lost = lost_;
  }
  if (!lost) {
    // A device that SDL disabled without its removal being seen here (see swapDevice).
    base::MutexLock lk(mu_);
    if (device_ && SDL_GetAudioDeviceStatus(device_->id) == SDL_AUDIO_STOPPED) {
      markStopped(device_->token);
      lost = true;
    }
  }
  if (!lost && liveDev_.load() != 0) {
    const std::uint32_t b = beat_.load();
    if (b == prevBeat_) {
      ++staleTicks_;
    } else {
      prevBeat_ = b;
      staleTicks_ = 0;
    }
    if (staleTicks_ >= kStaleTicksLost) {
      markLost(kReasonUnresponsive);
      lost = true;
    }
  }
  if (!lost) {
    lostTicks_ = 0;
    return;
  }
  staleTicks_ = 0;
  if (++lostTicks_ < kReopenEveryTicks) return;
  lostTicks_ = 0;
  if (auto err = ensureDevice()) alogf("reopen output device failed, will retry: {}", err);
}

void DevicePlayer::markLost(const std::string& reason) {
  bool was;
  {
    base::MutexLock lk(statusMu_);
    was = lost_;
    lost_ = true;
    lostReason_ = reason;
  }
  if (was) return;
  alogf("output device lost: {}", reason);
  emitEvent(EventType::DeviceLost, reason);
}

void DevicePlayer::markRestored() {
  bool was;
  {
    base::MutexLock lk(statusMu_);
    was = lost_;
    lost_ = false;
    lostReason_.clear();
  }
  if (!was) return;
  alogf("output device restored");
  emitEvent(EventType::DeviceRestored, "");
}

audio::Status DevicePlayer::Status() {
  audio::Status s;
  {
    base::MutexLock lk(playMu_);
    s.Playing = cur_.has_value();
  }
  base::MutexLock lk(statusMu_);
  s.DeviceLost = lost_;
  s.DeviceReason = lostReason_;
  s.Panics = panics_;
  s.LastPanic = lastPanic_;
  return s;
}

base::Error DevicePlayer::Stop() {
  {
    base::MutexLock lk(mu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  {
    base::MutexLock sl(stopMu_);
    stopping_ = true;
  }
  monitorCond_.notify_all();
  queue_->close();
  interruptPlayback();
  tasks_.close();
  std::unique_ptr<outputDevice> dev;
  {
    base::MutexLock lk(mu_);
    liveDev_.store(0);
    livePair_.store(0);
    dev = std::move(device_);
    dev.reset();
  }
  if (sdlUp_) {
    SDL_DelEventWatch(&DevicePlayer::sdlEventWatch, this);
    SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
    sdlUp_ = false;
  }
  events_->close();
  return {};
}

}  // namespace audio
