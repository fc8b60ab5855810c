// The diagnostics file: what is masked (a table of keys and texts), the last of the log, and the
// whole file gathered through the server's API (a fake on 127.0.0.1) or, without a server, from
// the server's files, with none of the secrets in it.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "core/diagnostics.h"
#include "testlib/fake_http.h"

using namespace quillon;

namespace {

// These five values are planted in settings, session and log texts and must not come out again.
// Each is longer than the six-byte limit; a shorter one would not be searched for by value and
// expect_no_secret could fail on it.
constexpr char kServerToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kSessionToken[] = "cloud-session-7f3a9c";
constexpr char kLlmKey[] = "sk-diag-llm-key-9a1b";
constexpr char kTtsToken[] = "ds-diag-77e2b0";
constexpr char kTtsSecret[] = "tts-secret-x1y2";

// Creates missing parent folders, so tests can name nested paths directly. By default a failed
// QVERIFY returns from this helper only: the failure is recorded, but the calling test runs on.
// The file is closed when f goes out of scope.
void write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
}

// Covers the cases the report treats differently: an address with a query, filled secrets, an
// empty ttsAppId that must stay visibly empty, and ordinary values. The three values go into one
// arg call, which fills the places in a single pass, so a percent sign inside a value is not taken
// for a place.
QByteArray config_json() {
  return QString(R"({"llmBaseUrl":"https://api.example.com/v1/chat?key=abc","llmApiKey":"%1","llmModel":"m1",)"
                 R"("ttsProvider":"dashscope","ttsAppId":"","ttsToken":"%2","ttsSecret":"%3","ttsVoice":"longanhuan",)"
                 R"("queueLowWatermark":3,"segmentGapMs":700,"cloudVoiceClone":true})")
      .arg(kLlmKey, kTtsToken, kTtsSecret)
      .toUtf8();
}

void expect_no_secret(const std::string& text) {
  for (const char* secret : {kServerToken, kSessionToken, kLlmKey, kTtsToken, kTtsSecret}) {
    // The secret itself is the failure message, which tells which of the five came through.
    QVERIFY2(text.find(secret) == std::string::npos, secret);
  }
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once per row.
class DiagnosticsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void secret_keys_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("secret");
    // ttsAppId passes only through the exact list. accessKeyId shows a word in the middle of a
    // name, and API_KEY shows that letter case does not matter.
    for (const char* k : {"llmApiKey", "ttsToken", "ttsSecret", "ttsAppId", "token", "accessKeyId", "password", "API_KEY"}) {
      QTest::newRow(k) << k << true;
    }
    // These must stay readable in the report. defaultDeviceId ends in "Id" like ttsAppId, which
    // guards against widening the rule to that ending.
    for (const char* k : {"llmBaseUrl", "llmModel", "ttsVoice", "defaultDeviceId", "autoResume", "phone"}) {
      QTest::newRow(k) << k << false;
    }
  }
  void secret_keys() {
    QFETCH(QString, key);
    QFETCH(bool, secret);
    QCOMPARE(is_secret_key(key.toStdString()), secret);
  }

  // A record: secret values masked (an empty one stays empty and says "not set"), nested ones
  // too, addresses to their host; the masked values are known by value afterwards.
  void a_record_is_masked() {
    std::vector<std::string> secrets;
    const auto v = base::json::parse(R"({"llmApiKey":"sk-aaaaaaaaaaaa","ttsAppId":"","n":3,"on":true,)"
                                     R"("url":"https://h.example.com/p?q=1","inner":{"token":"tok-inner-1"},)"
                                     R"("list":[{"secret":"s-list-123"}]})");
    QVERIFY(v);
    const base::json::Value out = redact_record(*v, &secrets);
    // Comparing the dumped text also checks the order of the keys: they are not alphabetical here,
    // so the masked copy has to keep the order of the input.
    QCOMPARE(QString::fromStdString(out.dump()),
             QString::fromUtf8(R"({"llmApiKey":"[已隐藏]","ttsAppId":"","n":3,"on":true,"url":"h.example.com",)"
                               R"("inner":{"token":"[已隐藏]"},"list":[{"secret":"[已隐藏]"}]})"));
    // The order is that of the walk, going into inner and list as they are met. The empty ttsAppId
    // adds nothing.
    QCOMPARE(secrets, (std::vector<std::string>{"sk-aaaaaaaaaaaa", "tok-inner-1", "s-list-123"}));
  }

  void a_text_is_masked_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");
    // Caught by value alone: no key or pattern marks it, and it is masked because the test passes
    // kTtsToken as a known secret.
    QTest::newRow("a known secret anywhere") << "got ds-diag-77e2b0 back" << "got [已隐藏] back";
    // The opposite case: this value is in no list, so only the name of the member gives it away.
    QTest::newRow("a JSON member that names a secret") << R"([x] {"port":1,"token":"abcdef"})" << R"([x] {"port":1,"token":"[已隐藏]"})";
    // After C++ unescaping, the text holds a backslash before each inner quote. Those backslashes
    // must still be there after masking, or the JSON inside the text would be broken.
    QTest::newRow("one escaped in a JSON text") << "body \"{\\\"apiKey\\\":\\\"zzz\\\"}\""
                                                << "body \"{\\\"apiKey\\\":\\\"[已隐藏]\\\"}\"";
    QTest::newRow("an empty one stays") << R"({"token":""})" << R"({"token":""})";
    QTest::newRow("a bearer token") << "Authorization: Bearer abc.def" << "Authorization: [已隐藏]";
    QTest::newRow("an address") << "GET https://api.example.com/v1/x?sign=1 failed" << "GET api.example.com failed";
    QTest::newRow("a secret pair") << "ws /ws?token=abcdef0123" << "ws /ws?token=[已隐藏]";
    // "abc" is in the list the test passes, but at three bytes it is under the limit, so the word
    // stays.
    QTest::newRow("a short secret is not looked for") << "abc and more" << "abc and more";
  }
  void a_text_is_masked() {
    QFETCH(QString, text);
    QFETCH(QString, masked);
    // One list serves all rows: a secret long enough to be searched for and one that is too short.
    QCOMPARE(QString::fromStdString(redact_text(text.toStdString(), {kTtsToken, "abc"})), masked);
  }

  // The newest lines up to the budget, from whole lines, the rotated file before the newest.
  void the_last_of_the_log() {
    QTemporaryDir dir;
    write(dir.filePath("quillon.log.2"), "old-2\n");
    write(dir.filePath("quillon.log.1"), "first line of one\nsecond line of one\n");
    write(dir.filePath("quillon.log"), "newest a\nnewest b\n");
    // The three files hold 6, 37 and 18 bytes, far below this budget, so the walk ends only
    // because there is no quillon.log.3.
    LogTail all = last_logs(dir.path().toStdString(), 1 << 20);
    QCOMPARE(QString::fromStdString(all.text), QString("old-2\nfirst line of one\nsecond line of one\nnewest a\nnewest b\n"));
    QCOMPARE(all.files, (std::vector<std::string>{"quillon.log.2", "quillon.log.1", "quillon.log"}));
    // The 18 bytes of the newest file and 20 of the one before: its cut line is left out.
    LogTail some = last_logs(dir.path().toStdString(), 38);
    // After the newest file 20 bytes remain for the 37 of quillon.log.1, so its first 17 are cut.
    // What is left starts with the newline of the first line, and dropping through that newline
    // leaves exactly the second line.
    QCOMPARE(QString::fromStdString(some.text), QString("second line of one\nnewest a\nnewest b\n"));
    // The budget counts as spent after a cut, so quillon.log.2 is not opened.
    QCOMPARE(some.files, (std::vector<std::string>{"quillon.log.1", "quillon.log"}));
    // A folder that does not exist gives an empty tail, not an error: the missing newest file is
    // passed over and the missing first rotated one ends the walk.
    QCOMPARE(last_logs(dir.filePath("none").toStdString(), 100).files.size(), std::size_t(0));
  }

  // A server is ready: the settings come through its API with its token; the session's token,
  // found in its file, is looked for by value in the log.
  void gathered_through_the_server() {
    QTemporaryDir dir;
    const QString logs = dir.filePath("logs"), server = dir.filePath("Quillon");
    // The server's token stands here as a JSON member, so both the key pattern and the search by
    // value apply to it.
    write(logs + "/quillon.log.1", QByteArray("[sidecar] hand-shake {\"port\":1,\"token\":\"") + kServerToken + "\"}\n");
    // Neither secret has a telling key beside it in a form the JSON pattern knows. The session
    // token is learned from session.json and the LLM key from the API's answer, so these lines
    // prove that gathering feeds the masking.
    write(logs + "/quillon.log",
          QByteArray("[app] version 1.0.24\n[sidecar] cloud said ") + kSessionToken + " is bad\n[page] key " +
              kLlmKey + " echoed\n");
    write(server + "/session.json", QByteArray("{\"token\":\"") + kSessionToken + "\",\"phone\":\"13800138000\"}");
    testlib::FakeHttpServer api;
    api.on("GET", "/api/config", testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = config_json().toStdString()});
    api.on("GET", "/api/preferences",
           testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"speechCacheLimitMB":1024,"autoResume":false})"});
    AppState state;
    state.connection = Connection{api.port(), kServerToken};

    // The size of the log and the time limit keep their defaults, 2 MiB and 3 seconds for each
    // read.
    const DiagnosticsParts parts =
        gather_diagnostics(state, {.log_dir = logs.toStdString(), .server_dir = server.toStdString()});
    for (const auto& r : api.requests()) QCOMPARE(r.header("Authorization"), std::string("Bearer ") + kServerToken);
    // The loop above would pass with no requests at all, so the count is what proves that the
    // settings were asked for, once per route.
    QCOMPARE(api.requests().size(), std::size_t(2));
    const std::string text = diagnostics_text(parts);
    expect_no_secret(text);
    const QString t = QString::fromStdString(text);
    // The version is written out here and has to match what program_version returns, so this line
    // changes along with the program's version.
    for (const QString& part : {QString("Tovanne Dari 诊断信息"), QString("版本: 1.0.24"), QString("系统: "),
                                QString("本地服务: 已连接 (端口 %1)").arg(api.port()), QString("日志文件夹: ") + logs,
                                QString("== 设置 ==\n来源: 本地服务"), QString(R"("llmApiKey": "[已隐藏]")"),
                                QString(R"("ttsAppId": "")"), QString(R"("llmModel": "m1")"),
                                QString(R"("llmBaseUrl": "api.example.com")"), QString("== 本机偏好 ==\n来源: 本地服务"),
                                QString(R"("autoResume": false)"), QString("== 日志 (quillon.log.1、quillon.log) =="),
                                QString("[sidecar] cloud said [已隐藏] is bad"), QString("[page] key [已隐藏] echoed")}) {
      QVERIFY2(t.contains(part), qPrintable(part + "\n--- in:\n" + t));
    }
    QVERIFY(!t.contains("13800138000"));  // of the session file only its token is used
  }

  // No server ready: why, and the settings from the server's files; a damaged file is named, never
  // shown.
  void gathered_from_the_files() {
    QTemporaryDir dir;
    const QString server = dir.filePath("Quillon");
    write(server + "/config.json", config_json());
    // Cut off in the middle of a value, so it does not parse, and it carries a secret under no
    // key. The report can keep that secret out only by leaving out the whole text.
    write(server + "/preferences.json", QByteArray("{\"autoResume\": tr") + kTtsToken);
    // The connection is left unset, so no request is made and both settings parts go straight to
    // the files.
    AppState state;
    state.start_problem = "本地服务无法启动: 找不到程序 /x/quillon-server";
    const std::string text = diagnostics_text(
        gather_diagnostics(state, {.log_dir = dir.filePath("logs").toStdString(), .server_dir = server.toStdString()}));
    expect_no_secret(text);
    const QString t = QString::fromStdString(text);
    // The problem line joins two reasons: why the API was not used, then why the file was of no
    // use. There is no logs folder and no session.json here, and neither stops the report.
    for (const QString& part : {QString("本地服务: 未就绪: 本地服务无法启动: 找不到程序 /x/quillon-server"),
                                QString("== 设置 ==\n来源: ") + server + "/config.json",
                                QString(R"("ttsToken": "[已隐藏]")"),
                                QString("== 本机偏好 ==\n未能读取: 本地服务未就绪;文件不是设置记录(内容未附上)"),
                                QString("== 日志 (没有日志文件) ==")}) {
      QVERIFY2(t.contains(part), qPrintable(part + "\n--- in:\n" + t));
    }
  }

  void written_whole_or_not_at_all() {
    QTemporaryDir dir;
    const QString path = dir.filePath("d.txt");
    // An Error is true when something failed, so the negation means that the write succeeded.
    QVERIFY(!write_diagnostics(path.toStdString(), "诊断\n"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), QString("诊断\n"));
    // The parent folders are missing and are not created by the write, so it must fail, and its
    // message must begin with the text operators see.
    const base::Error err = write_diagnostics(dir.filePath("no/such/folder/d.txt").toStdString(), "x");
    QVERIFY(err);
    QVERIFY2(QString::fromStdString(err.text()).startsWith("无法保存诊断文件: "), err.text().c_str());
    // Only the shape is checked, eight digits for the date and six for the time, because the name
    // follows the clock.
    const QRegularExpression name("^quillon-diagnostics-\\d{8}-\\d{6}\\.txt$");
    QVERIFY(name.match(QString::fromStdString(diagnostics_file_name())).hasMatch());
  }
};

// Provides a main with a QCoreApplication and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(DiagnosticsTest)
#include "diagnostics_test.moc"
