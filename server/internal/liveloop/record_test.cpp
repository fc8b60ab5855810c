// The record of a broadcast: its entries with their times, its totals, and writes that fail.
// The clips sound when the test plays them, and the record's clock moves only when the test
// moves it, so every time below is exact.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "liveloop/fakes_test.h"
#include "liveloop/record.h"

namespace liveloop::fakes {
namespace record_test {

constexpr std::int64_t kT0 = 1'700'000'000'000;

// A failure of SQLite's, of its class (code) and in its words.
base::Error sqlFailure(int code, const char* text) {
  return base::Error::of(std::make_shared<store::sqlite::SqlError>(code, text));
}

struct RecordRig {
  HandWall wall;
  std::shared_ptr<HandPlayer> player = std::make_shared<HandPlayer>();
  std::shared_ptr<FakeSynth> synth = std::make_shared<FakeSynth>();
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>(FakeWriter::Offers{false, true});
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<Loop> loop;
  std::unique_ptr<EventLog> log;

  explicit RecordRig(std::int64_t silencesKept = 1000) {
    wall.set(kT0);
    loop = New(writer, synth, player, store, store, store);
    Timings t = fastTimings();
    t.clock = wall.clock();
    t.recordEvery = 5ms;
    t.minSilence = 1s;
    t.silencesKept = silencesKept;
    loop->SetTimings(t);
    log = std::make_unique<EventLog>(loop->Events());
  }
  ~RecordRig() {
    loop->Close();
    log->stop();
    (void)player->Stop();
  }
  // Waits for a "record" event whose entry matches.
  bool waitEntry(const std::function<bool(const types::RecordEntry&)>& match) {
    return log->waitFor([&](const Events& evs) {
      for (const auto& e : evs) {
        if (e.Type != EventType::Record) continue;
        types::RecordEntry entry;
        if (base::json::from_value(e.Payload["entry"], entry)) continue;
        if (match(entry)) return true;
      }
      return false;
    });
  }
  bool waitFault(const std::string& fault, bool closed) {
    return waitEntry([&](const types::RecordEntry& e) {
      return e.Kind == types::RecordKind::Fault && e.Detail.value("fault", "") == fault && (e.EndAt != 0) == closed;
    });
  }
  bool waitSilence(const std::string& cause) {
    return waitEntry([&](const types::RecordEntry& e) {
      return e.Kind == types::RecordKind::Silence && e.Detail.value("cause", "") == cause;
    });
  }
};

// "kind at endAt" of each stored entry, times after kT0, with the detail's one telling key.
std::vector<std::string> lines(const store::StoredRecord& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) {
    std::string line = std::string(base::json::name_of(e.Kind)) + " " + std::to_string(e.At - kT0);
    if (e.EndAt) line += "-" + std::to_string(e.EndAt - kT0);
    for (const char* key : {"fault", "cause", "productId", "reason", "by"}) {
      if (e.Detail.contains(key)) line += " " + e.Detail[key].get<std::string>();
    }
    if (e.Kind == types::RecordKind::SilenceRollup) {
      line += " x" + std::to_string(e.Detail.value("count", 0)) + " " + std::to_string(e.Detail.value("ms", 0));
    }
    out.push_back(line);
  }
  return out;
}

// A fault window, silences with their causes, the operator's focus and pause, and the totals,
// each at the time it happened.
TEST(LiveRecord, FaultsSilencesAndTheOperatorWithTheirTimes) {
  std::atomic<bool> failing{false};  // before the rig: its loop speaks until the rig is gone
  RecordRig rig;
  rig.synth->setBehave([&](const base::Context&, const SynthCall& c) -> base::Result<types::AudioRef> {
    if (failing) return base::Error::make("语音服务不可用");
    return types::AudioRef{c.text, "", "audio"};
  });
  rig.loop->SetGap(200ms);
  RoomRun run = makeRun(2, 1);
  run.QueueLowWatermark = 1;  // the next clip is made only once the queue is empty
  const auto sess = rig.loop->StartRoom(run).first;
  ASSERT_FALSE(sess.ID.empty());
  EXPECT_EQ(sess.StartedAt, kT0);
  ASSERT_TRUE(rig.player->waitQueued(1));

  // The first clip sounds 3 s after the start; the next one cannot be made from then on.
  failing = true;
  rig.wall.set(kT0 + 3000);
  ASSERT_FALSE(rig.player->play().empty());
  ASSERT_TRUE(rig.waitSilence("start"));
  ASSERT_TRUE(rig.waitFault("tts_failing", false));
  rig.wall.set(kT0 + 5000);
  rig.player->finish();
  ASSERT_TRUE(rig.log->waitFor([](const Events& evs) { return count(evs, EventType::Queue) >= 1; }));
  // Speech works again at 9 s; the clip made then sounds at 10 s.
  rig.wall.set(kT0 + 9000);
  failing = false;
  ASSERT_TRUE(rig.waitFault("tts_failing", true));
  ASSERT_TRUE(rig.player->waitQueued(1));
  rig.wall.set(kT0 + 10000);
  ASSERT_FALSE(rig.player->play().empty());
  ASSERT_TRUE(rig.waitSilence("tts_failing"));

  // The operator: another product at 11 s (the clip is cut), a pause at 12 s, on again at 13 s.
  rig.wall.set(kT0 + 11000);
  ASSERT_FALSE(rig.loop->FocusProduct("p1"));
  rig.wall.set(kT0 + 12000);
  rig.loop->Pause();
  rig.wall.set(kT0 + 13000);
  rig.loop->Resume();
  // The device is lost from 14 s to 16 s.
  rig.wall.set(kT0 + 14000);
  rig.player->setStatus(audio::Status{true, "设备已拔出", false, 0, ""});
  ASSERT_TRUE(rig.waitFault("device_lost", false));
  rig.wall.set(kT0 + 16000);
  rig.player->setStatus(audio::Status{});
  ASSERT_TRUE(rig.waitFault("device_lost", true));
  rig.wall.set(kT0 + 20000);
  ASSERT_FALSE(rig.loop->Stop());

  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(lines(*rec), (std::vector<std::string>{
                             "start 0 hand",
                             "silence 0-3000 start",  // waiting for the first clip
                             "fault 3000-9000 tts_failing 语音服务不可用",
                             "silence 4800-10000 tts_failing",  // from the end of the sound (the gap is 200 ms)
                             "focus 11000 p1",
                             "pause 12000",  // 11 s to 12 s is too short to count
                             "unpause 13000",
                             "silence 13000-20000 device_lost",  // the device's window lay inside it
                             "fault 14000-16000 device_lost 设备已拔出",
                             "end 20000 operator",
                         }));
  ASSERT_TRUE(rec->record);
  const types::RecordTotals& t = rec->record->Totals;
  EXPECT_EQ(t.SpokenMs, (5000 - 3000 - 200) + (11000 - 10000));
  EXPECT_EQ(t.SilentMs, 3000 + 5200 + 7000);
  EXPECT_EQ(t.SilentByCause,
            (std::map<std::string, std::int64_t>{{"start", 3000}, {"tts_failing", 5200}, {"device_lost", 7000}}));
  EXPECT_EQ(t.Sentences, 2);
  const base::json::Value& settings = rec->record->Settings;
  EXPECT_EQ(settings["hostIds"], (base::json::Value{"h1"}));
  EXPECT_EQ(settings["output"], "pc");
  EXPECT_EQ(settings["loopMode"], "sequence");
}

// The device lost while a clip sounds: the clip waits in the player, its sound ends at the loss,
// and the room is silent (the device's silence) until the device is back, when the clip's rest
// sounds and counts again.
TEST(LiveRecord, ADeviceLostInsideAClipIsASilenceUntilItIsBack) {
  RecordRig rig;
  rig.loop->SetGap(200ms);
  RoomRun run = makeRun(1, 1);
  run.QueueLowWatermark = 1;
  const auto sess = rig.loop->StartRoom(run).first;
  ASSERT_FALSE(sess.ID.empty());
  ASSERT_TRUE(rig.player->waitQueued(1));
  rig.wall.set(kT0 + 1500);
  ASSERT_FALSE(rig.player->play().empty());
  ASSERT_TRUE(rig.waitSilence("start"));
  rig.wall.set(kT0 + 2000);
  rig.player->setStatus(audio::Status{true, "设备已拔出", false, 0, ""});
  ASSERT_TRUE(rig.waitFault("device_lost", false));
  rig.wall.set(kT0 + 32000);
  rig.player->setStatus(audio::Status{});
  ASSERT_TRUE(rig.waitFault("device_lost", true));
  ASSERT_TRUE(rig.waitSilence("device_lost"));
  // The clip's rest ends at 33 s (its sound 200 ms before, the gap after it).
  const std::size_t queued = count(rig.log->all(), EventType::Queue);
  rig.wall.set(kT0 + 33000);
  rig.player->finish();
  ASSERT_TRUE(rig.log->waitFor([&](const Events& evs) { return count(evs, EventType::Queue) > queued; }));
  ASSERT_FALSE(rig.loop->Stop());

  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(lines(*rec), (std::vector<std::string>{
                             "start 0 hand",
                             "silence 0-1500 start",
                             "fault 2000-32000 device_lost 设备已拔出",
                             "silence 2000-32000 device_lost",
                             "end 33000 operator",
                         }));
  ASSERT_TRUE(rec->record);
  const types::RecordTotals& t = rec->record->Totals;
  EXPECT_EQ(t.SpokenMs, (2000 - 1500) + (33000 - 200 - 32000));
  EXPECT_EQ(t.SilentMs, 1500 + 30000);
  EXPECT_EQ(t.SilentByCause, (std::map<std::string, std::int64_t>{{"start", 1500}, {"device_lost", 30000}}));
}

// The silent stand-in plays: the room's health is critical from the first check, and the
// record keeps the fault from then to the end.
TEST(LiveRecord, ASilentPlayerIsCriticalFromTheFirstCheckToTheEnd) {
  RecordRig rig;
  audio::Status silent;
  silent.Silent = true;
  rig.player->setStatus(silent);
  const auto sess = rig.loop->StartRoom(makeRun(1, 1)).first;
  ASSERT_FALSE(sess.ID.empty());
  ASSERT_TRUE(rig.waitFault("audio_unavailable", false));
  ASSERT_TRUE(rig.log->waitFor([](const Events& evs) { return !healths(evs).empty(); }));
  const std::vector<Health> first = healths(rig.log->all());
  EXPECT_EQ(first.front().Level, HealthLevel::Critical);
  EXPECT_EQ(first.front().Code, HealthCode::AudioUnavailable);
  EXPECT_EQ(first.front().Message,
            "音频系统没有启动，直播间没有声音：话术照常播报，但声音没有输出到任何设备，观众什么也听不到。"
            "请检查声卡或虚拟声卡，然后重新启动程序。");
  EXPECT_EQ(rig.loop->Current().health.Code, HealthCode::AudioUnavailable);
  rig.wall.set(kT0 + 5000);
  ASSERT_FALSE(rig.loop->Stop());
  // Raised once, ended with the broadcast.
  ASSERT_TRUE(rig.log->waitFor([](const Events& evs) { return healths(evs).size() >= 2; }));
  const std::vector<Health> all = healths(rig.log->all());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.back().Message, "直播已结束");

  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(lines(*rec), (std::vector<std::string>{
                             "start 0 hand",
                             "fault 0-5000 audio_unavailable 音频系统没有启动，声音没有输出到任何设备",
                             "silence 0-5000 start",
                             "end 5000 operator",
                         }));
}

// An operator's line that plays through a pause or a focus (the player's clear leaves it) sounds
// to its end and counts; the room is quiet from its end, not from the pause or the focus.
TEST(LiveRecord, ALineAPauseOrAFocusLeavesPlayingCountsToItsEnd) {
  RecordRig rig;
  RoomRun run = makeRun(2, 1);
  run.QueueLowWatermark = 1;
  const auto sess = rig.loop->StartRoom(run).first;
  ASSERT_FALSE(sess.ID.empty());
  ASSERT_TRUE(rig.player->waitQueued(1));
  auto insert = [&](const std::string& text, const std::string& id) {
    types::InteractionEvent ev;
    ev.Text = text;
    ev.InsertID = id;
    ASSERT_TRUE(rig.loop->OnInteraction(ev));
    ASSERT_TRUE(rig.player->waitQueued(text));
  };
  // Plays the first waiting clip at ms and waits until the loop has taken its start.
  auto playAt = [&](std::int64_t ms, const std::string& want) {
    const std::size_t started = count(rig.log->all(), EventType::SpeakingSentence);
    rig.wall.set(kT0 + ms);
    ASSERT_EQ(rig.player->play(), want);
    ASSERT_TRUE(rig.log->waitFor([&](const Events& evs) { return count(evs, EventType::SpeakingSentence) > started; }));
  };
  auto finishAt = [&](std::int64_t ms) {
    const std::size_t ended = count(rig.log->all(), EventType::Queue);
    rig.wall.set(kT0 + ms);
    rig.player->finish();
    ASSERT_TRUE(rig.log->waitFor([&](const Events& evs) { return count(evs, EventType::Queue) > ended; }));
  };

  insert("现在下单立减十元", "ins-1");
  playAt(1500, "现在下单立减十元");
  rig.wall.set(kT0 + 2000);
  rig.loop->Pause();
  finishAt(3000);
  rig.wall.set(kT0 + 4000);
  rig.loop->Resume();
  ASSERT_TRUE(rig.player->waitQueued(1));
  playAt(6000, lineOf(2));
  finishAt(7000);
  insert("库存只剩最后二十件了", "ins-2");
  playAt(8000, "库存只剩最后二十件了");
  rig.wall.set(kT0 + 9000);
  ASSERT_FALSE(rig.loop->FocusProduct("p1"));
  finishAt(10000);
  ASSERT_TRUE(rig.player->waitQueued(1));
  playAt(12000, lineOf(1));
  rig.wall.set(kT0 + 13000);
  ASSERT_FALSE(rig.loop->Stop());

  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok() && rec->record);
  EXPECT_EQ(lines(*rec), (std::vector<std::string>{
                             "start 0 hand",
                             "silence 0-1500 start",
                             "pause 2000",
                             "unpause 4000",
                             "silence 4000-6000 unpause",
                             "focus 9000 p1",  // 7 s to 8 s is too short to count
                             "silence 10000-12000 queue_empty",
                             "end 13000 operator",
                         }));
  const types::RecordTotals& t = rec->record->Totals;
  EXPECT_EQ(t.SpokenMs, (3000 - 1500) + (7000 - 6000) + (10000 - 8000) + (13000 - 12000));
  EXPECT_EQ(t.Inserts, 2);
  EXPECT_EQ(t.Sentences, 4);
}

// A full disk: the record stays in memory (readable through the loop meanwhile), the failure is
// told once and kept as a fault window, and the first write that succeeds puts everything in.
TEST(LiveRecord, AWriteThatFailsIsCaughtUpByTheNextOne) {
  RecordRig rig;
  rig.store->failRecords(sqlFailure(SQLITE_FULL, "database or disk is full"));
  const auto sess = rig.loop->StartRoom(makeRun(1, 1)).first;
  ASSERT_FALSE(sess.ID.empty());
  ASSERT_TRUE(rig.waitFault("disk_full", false));
  ASSERT_TRUE(rig.player->waitQueued(1));
  rig.wall.set(kT0 + 1000);
  ASSERT_FALSE(rig.player->play().empty());
  ASSERT_TRUE(rig.log->waitFor([](const Events& evs) { return count(evs, EventType::SpeakingSentence) >= 1; }));
  rig.wall.set(kT0 + 1500);
  rig.loop->Pause();
  EXPECT_FALSE(rig.store->ReadRecord(sess.ID)->record);  // every write fails

  store::StoredRecord meanwhile = *rig.store->ReadRecord(sess.ID);
  rig.loop->RecordOf(sess.ID, meanwhile);
  EXPECT_EQ(lines(meanwhile),
            (std::vector<std::string>{"start 0 hand", "fault 0 disk_full database or disk is full", "pause 1500"}));
  ASSERT_TRUE(meanwhile.record);
  EXPECT_EQ(meanwhile.record->Totals.Sentences, 1);

  rig.wall.set(kT0 + 2000);
  rig.store->failRecords({});
  ASSERT_TRUE(rig.store->waitRecord(sess.ID, [](const store::StoredRecord& r) {
    return r.record && r.record->Totals.Sentences == 1 &&
           lines(r) == std::vector<std::string>{"start 0 hand", "fault 0-2000 disk_full database or disk is full",
                                                "pause 1500"};
  })) << testing::PrintToString(lines(*rig.store->ReadRecord(sess.ID)));
  const auto told = errors(rig.log->all());
  EXPECT_EQ(
      std::count_if(told.begin(), told.end(), [](const std::string& e) { return e.starts_with("记录直播过程失败: "); }),
      1);
}

// The comment source a health check finds, and how often it was asked, for a test to wait on:
// a check that asks after a change has seen it, and the one after it finished with it.
class SourceDial {
 public:
  Loop::SourceProbe probe() {
    return [this] {
      std::lock_guard lk(mu_);
      ++asked_;
      cv_.notify_all();
      return now_;
    };
  }
  // Sets what the source is, then waits until a check has gone by with it.
  bool set(CommentSource s) {
    std::unique_lock lk(mu_);
    now_ = std::move(s);
    const int from = asked_;
    return cv_.wait_for(lk, 10s, [&] { return asked_ >= from + 2; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  CommentSource now_;
  int asked_ = 0;
};

std::vector<std::string> faultLines(const store::StoredRecord& r) {
  std::vector<std::string> all = lines(r), out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [](const std::string& l) { return l.starts_with("fault"); });
  return out;
}

// The comment source is no fault of the broadcast until it came: not there at the start (nobody
// connected it yet) or switched on later without a dashboard, it is not counted; once it could
// deliver, its going away is a fault until it is back or capture is off. A new broadcast (a
// resume is one) begins without it again.
TEST(LiveRecord, TheCommentSourceIsAFaultOnlyOnceItCame) {
  SourceDial source;  // outlives the loop that asks it
  RecordRig rig;
  rig.loop->SetCommentSourceProbe(source.probe());
  const auto sess = rig.loop->StartRoom(makeRun(1, 1)).first;
  ASSERT_FALSE(sess.ID.empty());
  const CommentSource closed{true, "抖音中控台窗口没有打开"}, login{true, "抖音中控台还没有登录"}, there{true, ""},
      off{false, ""};
  for (const auto& [at, s] : std::vector<std::pair<std::int64_t, CommentSource>>{{1000, closed},
                                                                                 {2000, off},
                                                                                 {3000, closed},
                                                                                 {4000, there},
                                                                                 {5000, login},
                                                                                 {6000, off},
                                                                                 {7000, closed},
                                                                                 {8000, there}}) {
    rig.wall.set(kT0 + at);
    ASSERT_TRUE(source.set(s)) << at;
  }
  rig.wall.set(kT0 + 9000);
  ASSERT_FALSE(rig.loop->Stop());
  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(faultLines(*rec), (std::vector<std::string>{
                                  "fault 5000-6000 comment_source_lost 抖音中控台还没有登录",
                                  "fault 7000-8000 comment_source_lost 抖音中控台窗口没有打开",
                              }));

  // The next broadcast: the source that came in the last one has not come in this one; then it
  // comes and goes between two checks, which counts as come.
  const auto next = rig.loop->StartRoom(makeRun(1, 1)).first;
  ASSERT_FALSE(next.ID.empty());
  ASSERT_EQ(next.StartedAt, kT0 + 9000);
  rig.wall.set(kT0 + 10000);
  ASSERT_TRUE(source.set({true, closed.missing, kT0 + 8000}));
  rig.wall.set(kT0 + 11000);
  ASSERT_TRUE(source.set({true, closed.missing, kT0 + 10500}));
  rig.wall.set(kT0 + 12000);
  ASSERT_FALSE(rig.loop->Stop());
  auto again = rig.store->ReadRecord(next.ID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(faultLines(*again),
            std::vector<std::string>{"fault 11000-12000 comment_source_lost 抖音中控台窗口没有打开"});
}

// The totals count the answers to comments, the operator's inserts and the comments taken in.
TEST(LiveRecord, TotalsCountAnswersInsertsAndComments) {
  RecordRig rig;
  const auto sess = rig.loop->StartRoom(makeRun(1, 1)).first;
  ASSERT_TRUE(rig.player->waitQueued(1));
  types::InteractionEvent insert;
  insert.Text = "现在下单立减十元";
  insert.InsertID = "ins-1";
  types::InteractionEvent comment;
  comment.User = "小王";
  comment.Text = "这个保温杯多少钱";
  comment.Event = "comment";
  ASSERT_TRUE(rig.loop->OnInteraction(insert));
  ASSERT_TRUE(rig.loop->OnInteraction(comment));
  rig.loop->NoteComments(3);
  ASSERT_TRUE(rig.log->waitFor([](const Events& evs) {
    for (const auto& e : evs) {
      if (e.Type == EventType::Comment && e.Payload.value("status", "") == "replied") return true;
    }
    return false;
  }));
  // The answer and the insert play ahead of the script.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(rig.player->play().empty());
    rig.player->finish();
  }
  ASSERT_TRUE(rig.log->waitFor([](const Events& evs) { return count(evs, EventType::Queue) >= 2; }));
  ASSERT_FALSE(rig.loop->Stop());
  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok() && rec->record);
  const types::RecordTotals& t = rec->record->Totals;
  EXPECT_EQ(t.Sentences, 2);
  EXPECT_EQ(t.Answers, 1);
  EXPECT_EQ(t.Inserts, 1);
  EXPECT_EQ(t.Comments, 3);
}

// A write that fails is the fault of its class, SQLite's: the disk full, the database locked
// past the wait, an I/O error, any other failure. A failure of another class closes the window
// before it, the first write that succeeds closes the last, and the failure is told once.
TEST(LiveRecord, AFailedWriteIsAFaultOfItsCause) {
  RecordRig rig;
  const auto sess = rig.loop->StartRoom(makeRun(1, 1)).first;
  ASSERT_FALSE(sess.ID.empty());
  ASSERT_TRUE(rig.store->waitRecord(sess.ID, [](const store::StoredRecord& r) { return !r.entries.empty(); }));
  struct Step {
    std::int64_t at;
    base::Error err;
    const char* fault;
  };
  const Step steps[] = {
      {1000, sqlFailure(SQLITE_FULL, "database or disk is full"), "disk_full"},
      {2000, sqlFailure(SQLITE_BUSY, "database is locked"), "db_locked"},
      {3000, sqlFailure(SQLITE_IOERR_WRITE, "disk I/O error"), "io_error"},
      {4000, base::Error::make("store: std::bad_alloc"), "write_failed"},
  };
  for (const Step& step : steps) {
    rig.wall.set(kT0 + step.at);
    rig.store->failRecords(step.err);
    if (step.at == 1000) rig.loop->Pause();  // something to write
    ASSERT_TRUE(rig.waitFault(step.fault, false)) << step.fault;
  }
  rig.wall.set(kT0 + 5000);
  rig.store->failRecords({});
  ASSERT_TRUE(rig.waitFault("write_failed", true));
  rig.wall.set(kT0 + 6000);
  ASSERT_FALSE(rig.loop->Stop());

  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok());
  std::vector<std::string> faults;
  for (const std::string& line : lines(*rec)) {
    if (line.starts_with("fault ")) faults.push_back(line);
  }
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "fault 1000-2000 disk_full database or disk is full",
                        "fault 2000-3000 db_locked database is locked",
                        "fault 3000-4000 io_error disk I/O error",
                        "fault 4000-5000 write_failed store: std::bad_alloc",
                    }));
  const auto told = errors(rig.log->all());
  EXPECT_EQ(
      std::count_if(told.begin(), told.end(), [](const std::string& e) { return e.starts_with("记录直播过程失败: "); }),
      1);
}

// Past the silences kept of a cause, its silences are counted in one roll-up entry (how many, how
// long, from the start of the first to the end of the last); the totals count every silence.
TEST(LiveRecord, SilencesPastTheCapRollUpByCause) {
  RecordRig rig(1);
  RoomRun run = makeRun(1, 1);
  run.QueueLowWatermark = 1;
  const auto sess = rig.loop->StartRoom(run).first;
  ASSERT_FALSE(sess.ID.empty());
  // Clips sound from..to; the room is quiet between them.
  const std::pair<std::int64_t, std::int64_t> clips[] = {{1500, 2000}, {4000, 5000}, {7000, 8000}, {11000, 11500}};
  for (const auto& [from, to] : clips) {
    ASSERT_TRUE(rig.player->waitQueued(1));
    const std::size_t started = count(rig.log->all(), EventType::SpeakingSentence);
    rig.wall.set(kT0 + from);
    ASSERT_FALSE(rig.player->play().empty());
    ASSERT_TRUE(rig.log->waitFor([&](const Events& evs) { return count(evs, EventType::SpeakingSentence) > started; }));
    const std::size_t ended = count(rig.log->all(), EventType::Queue);
    rig.wall.set(kT0 + to);
    rig.player->finish();
    ASSERT_TRUE(rig.log->waitFor([&](const Events& evs) { return count(evs, EventType::Queue) > ended; }));
  }
  rig.wall.set(kT0 + 12000);
  ASSERT_FALSE(rig.loop->Stop());

  auto rec = rig.store->ReadRecord(sess.ID);
  ASSERT_TRUE(rec.ok() && rec->record);
  EXPECT_EQ(lines(*rec), (std::vector<std::string>{
                             "start 0 hand",
                             "silence 0-1500 start",
                             "silence 2000-4000 queue_empty",
                             "silence.rollup 5000-11000 queue_empty x2 5000",
                             "end 12000 operator",
                         }));
  const types::RecordTotals& t = rec->record->Totals;
  EXPECT_EQ(t.SilentMs, 1500 + 2000 + 2000 + 3000);
  EXPECT_EQ(t.SilentByCause, (std::map<std::string, std::int64_t>{{"start", 1500}, {"queue_empty", 7000}}));
}

// The live session's pages: what the loop has not written yet lies among the stored entries by
// its number, a window closed since it was written comes closed, each page is cut to its limit
// and the pages one after another hold every entry once.
TEST(LiveRecord, TheLiveSessionPagesWithWhatIsNotWrittenYet) {
  RecordRig rig;
  const auto sess = rig.loop->StartRoom(makeRun(1, 1)).first;
  ASSERT_FALSE(sess.ID.empty());
  rig.wall.set(kT0 + 1000);
  rig.player->setStatus(audio::Status{true, "设备已拔出", false, 0, ""});
  ASSERT_TRUE(rig.waitFault("device_lost", false));
  ASSERT_TRUE(rig.store->waitRecord(sess.ID, [](const store::StoredRecord& r) { return r.entries.size() == 2; }));
  // From now on nothing is written: the device's close, the disk's window, a pause and its end.
  rig.store->failRecords(sqlFailure(SQLITE_FULL, "database or disk is full"));
  rig.wall.set(kT0 + 2000);
  rig.player->setStatus(audio::Status{});
  ASSERT_TRUE(rig.waitFault("device_lost", true));
  ASSERT_TRUE(rig.waitFault("disk_full", false));
  rig.wall.set(kT0 + 3000);
  rig.loop->Pause();
  rig.wall.set(kT0 + 4000);
  rig.loop->Resume();

  std::vector<std::string> pages;
  store::RecordPage page{.before = 0, .limit = 2};
  for (int guard = 0; guard < 10; ++guard) {
    auto got = rig.store->ReadRecordPage(sess.ID, page);
    ASSERT_TRUE(got.ok());
    store::StoredRecord rec = std::move(got).value();
    rig.loop->RecordOf(sess.ID, rec, &page);
    std::string text;
    std::int64_t lowest = 0;
    for (const auto& e : rec.entries) {
      text += (text.empty() ? "" : ", ") + std::to_string(e.Seq) + " " + lines(store::StoredRecord{.entries = {e}})[0];
      if (lowest == 0 || e.Seq < lowest) lowest = e.Seq;
    }
    pages.push_back(text + (rec.more ? " …" : ""));
    if (!rec.more) break;
    page.before = lowest;
  }
  // The newest numbers first, each page by time; the start's silence (to the pause) and the
  // device's close were never written.
  EXPECT_EQ(pages, (std::vector<std::string>{
                       "5 pause 3000, 6 unpause 4000 …",
                       "4 silence 0-3000 device_lost, 3 fault 2000 disk_full database or disk is full …",
                       "1 start 0 hand, 2 fault 1000-2000 device_lost 设备已拔出",
                   }));
  rig.store->failRecords({});
  ASSERT_FALSE(rig.loop->Stop());
}

// What the live session keeps in memory stays bounded however long it runs: an entry written
// leaves it, but for the open windows and the roll-ups; of the windows closed only the last few of
// each kind stay (to tell a silence's cause); the silences past the cap are counted.
TEST(LiveRecord, TheLiveSessionKeepsABoundedPartInMemory) {
  HandWall wall;
  wall.set(kT0);
  auto mem = std::make_shared<MemStore>();
  types::LiveSession ls;
  ls.RoomID = "room-1";
  ls.StartedAt = kT0;
  ls.Status = "live";
  const std::string id = mem->CreateSession(ls)->ID;
  recorder rec(mem, nullptr);
  rec.configure(wall.clock(), 1s, 3);
  types::SessionRecord row;
  row.SessionID = id;
  types::RecordEntry start;
  start.At = kT0;
  start.Kind = types::RecordKind::Start;
  rec.open(row, {start});
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    const std::int64_t at = kT0 + 1000 + i * 1000;
    rec.silence(id, at, at + 500, "queue_empty");
    rec.faultOpen(id, FaultKind::DeviceLost, at, "设备已拔出");
    rec.faultClose(id, FaultKind::DeviceLost, at + 100);
    rec.faultOpen(id, FaultKind::TTSFailing, at, "语音服务不可用");  // left open past the last round
    rec.add(id, types::RecordKind::Pause, at + 200, 0, base::json::Value::object());
    if (i % 100 == 99) ASSERT_FALSE(rec.flush());
    if (i == kRounds - 1) continue;
    rec.faultClose(id, FaultKind::TTSFailing, at + 300);
  }
  ASSERT_FALSE(rec.flush());
  // The roll-up, the open window, the last closed windows of the two kinds.
  EXPECT_LE(rec.keptEntries(id), 2u + 1 + 2 * 4);
  EXPECT_EQ(rec.faultDuring(id, kT0 + kRounds * 1000, kT0 + kRounds * 1000 + 50, {FaultKind::DeviceLost}),
            FaultKind::DeviceLost);
  auto stored = mem->ReadRecord(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->entries.size(), 1u + 3 + 1 + 2 * kRounds + kRounds);
}

// The writer goes on after a round of it threw (here the publication of its failure): the next
// write puts in what waited and what came since.
TEST(LiveRecord, TheWriterGoesOnAfterAThrow) {
  HandWall wall;
  wall.set(kT0);
  auto mem = std::make_shared<MemStore>();
  types::LiveSession ls;
  ls.RoomID = "room-1";
  ls.StartedAt = kT0;
  ls.Status = "live";
  const std::string id = mem->CreateSession(ls)->ID;
  std::atomic<int> throws{0};
  recorder rec(mem, [&](Event ev) {
    if (ev.Type == EventType::Error) {
      throws++;
      throw std::runtime_error("the event could not be published");
    }
  });
  rec.configure(wall.clock(), 5ms, 1000);
  types::SessionRecord row;
  row.SessionID = id;
  types::RecordEntry start;
  start.At = kT0;
  start.Kind = types::RecordKind::Start;
  mem->failRecords(sqlFailure(SQLITE_FULL, "database or disk is full"));
  rec.open(row, {start});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  // As the loop runs it: what escapes the writer ends it.
  std::thread writer([&, c = ctx] {
    try {
      rec.run(c);
    } catch (...) {
    }
  });
  ASSERT_TRUE(eventually([&] { return throws.load() >= 1; }));
  mem->failRecords({});
  rec.add(id, types::RecordKind::Pause, kT0 + 1000, 0, base::json::Value::object());
  EXPECT_TRUE(mem->waitRecord(id, [](const store::StoredRecord& r) { return r.entries.size() == 3; }))
      << testing::PrintToString(lines(*mem->ReadRecord(id)));
  cancel();
  writer.join();
}

}  // namespace record_test
}  // namespace liveloop::fakes
