/*
 * Builds a support report in two steps: raw parts first, masked text after. gather_diagnostics
 * fills a DiagnosticsParts from the connection, the server's API or its files, and the log, and
 * collects secret values in its secrets list. The parts still hold plain values; the masking
 * happens in diagnostics_text, where settings pass through redact_record, which goes by key, and
 * then redact_text, which goes by pattern and by known value. The list must therefore be filled
 * before the text is made, since a log line may repeat a key that only the settings reveal.
 */
#include "core/diagnostics.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QSysInfo>
#include <QtGlobal>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/paths.h"
#include "base/redact.h"
#include "base/regex.h"
#include "base/text.h"
#include "core/server_client.h"
#include "core/version.h"

namespace quillon {

namespace {

// The keys of the server's settings record that hold a secret, whatever their name says.
constexpr std::string_view kSecretKeys[] = {"llmApiKey", "ttsToken", "ttsSecret", "ttsAppId"};
// A key whose name holds one of these (in any letter case) holds a secret too.
constexpr std::string_view kSecretWords[] = {"key", "token", "secret", "password"};

// Secrets shorter than this are not looked for by value: they would hide ordinary words.
constexpr std::size_t kShortestSecret = 6;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// the bytes of UTF-8 text can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A member "…key…": "value" (or one escaped inside a JSON text, \"token\":\"…\") whose value is
// not empty; the part before the value is group 1.
const re2::RE2& secret_member() {
  // Compiled once, on first use. The optional backslashes let one pattern serve plain and escaped
  // JSON: in \"apiKey\":\"zzz\" group 1 ends after the quote that opens the value, and the match
  // stops at the backslash before the closing one, so the punctuation around the value survives.
  static const re2::RE2 re(
      R"re((?i)(\\?"[A-Za-z0-9_]*(?:key|token|secret|password)[A-Za-z0-9_]*\\?"\s*:\s*\\?")[^"\\]+)re");
  return re;
}

// None means the file could not be opened or read. An empty file gives an empty string instead:
// inserting nothing sets a failure flag on the string stream s, while only the file stream is
// checked.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string local_time(const char* format) {
  return QDateTime::currentDateTime().toString(QString::fromLatin1(format)).toStdString();
}

// A settings file of the server's, when the API cannot be asked: a JSON object, or why not (its
// text is never shown: a damaged file may hold a key anywhere).
SettingsPart settings_file(const std::string& dir, const char* name, std::string why_not_api) {
  SettingsPart part;
  if (dir.empty()) {
    part.problem = why_not_api + ";找不到本地服务的设置文件夹";
    return part;
  }
  // Set before the read, so a part that fails still carries the path that was tried.
  part.source = base::join_path(dir, name);
  const auto text = read_file(part.source);
  if (!text) {
    part.problem = why_not_api + ";文件无法读取";
    return part;
  }
  // Valid JSON that is not an object, such as a list or a number, is refused like damaged text,
  // because the report shows settings as keyed records.
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) {
    part.problem = why_not_api + ";文件不是设置记录(内容未附上)";
    return part;
  }
  part.value = std::move(*v);
  return part;
}

// Tries the API only when there is a connection, and falls back to the file when there is none,
// when the read fails or when the answer is not an object. The reason travels along as why and is
// shown only if the file fails too; when the file is used, the source line is what tells the
// reader so.
SettingsPart settings_part(const std::optional<Connection>& conn, const std::string& route, const std::string& dir,
                           const char* file, std::chrono::milliseconds timeout) {
  std::string why = "本地服务未就绪";
  if (conn) {
    auto v = read_server_json(*conn, route, timeout);
    if (v && v->is_object()) return SettingsPart{.value = std::move(*v), .source = "本地服务", .problem = ""};
    why = "本地服务没有给出设置: " + (v ? std::string("回答不是设置记录") : v.error().text());
  }
  return settings_file(dir, file, why);
}

// Both tests keep the later replacement pass useful and short: values under six bytes are dropped,
// and a secret found in several places is listed once. The length is in bytes, so two Chinese
// characters in UTF-8 already reach six.
void add_secret(std::vector<std::string>& secrets, std::string s) {
  if (s.size() >= kShortestSecret && std::find(secrets.begin(), secrets.end(), s) == secrets.end()) {
    secrets.push_back(std::move(s));
  }
}

// qVersion gives the version of the Qt library loaded at run time, which can differ from the one
// the program was built with.
std::string system_text() {
  return fmt::format("{} · {} {} · {} · Qt {}", QSysInfo::prettyProductName().toStdString(),
                     QSysInfo::kernelType().toStdString(), QSysInfo::kernelVersion().toStdString(),
                     QSysInfo::currentCpuArchitecture().toStdString(), qVersion());
}

// The problem text is masked as well, because it can quote an error from the server read. A record
// is masked twice: redact_record hides values by key while the structure is still known, then
// redact_text catches known secrets that sit under ordinary keys.
void settings_section(std::string& out, const char* title, const SettingsPart& part,
                      const std::vector<std::string>& secrets) {
  out += fmt::format("\n== {} ==\n", title);
  if (!part.value) {
    out += redact_text("未能读取: " + part.problem, secrets) + "\n";
    return;
  }
  out += redact_text("来源: " + part.source, secrets) + "\n";
  out += redact_text(base::json::marshal_indent(redact_record(*part.value), 2), secrets) + "\n";
}

}  // namespace

// The exact list is compared with letter case, the words without it. ttsAppId needs the list
// because none of the words occurs in it, while API_KEY matches through "key" once lowered. A word
// may stand anywhere in the name, so a key like "hotkey" counts as secret too.
bool is_secret_key(std::string_view key) {
  if (std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys)) return true;
  const std::string k = lower(key);
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view w) { return k.find(w) != std::string::npos; });
}

// Returns a masked copy and leaves v as it was. With a secrets list it also serves as a collector,
// and gather_diagnostics calls it for that alone and drops the copy.
base::json::Value redact_record(const base::json::Value& v, std::vector<std::string>* secrets) {
  if (v.is_object()) {
    base::json::Value out = base::json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_secret_key(it.key()) && !it->is_object() && !it->is_array()) {
        const bool empty = it->is_null() || (it->is_string() && it->get<std::string>().empty());
        // A value that is not text is collected as its JSON form, so the number 12345678 is later
        // searched for as those eight digits. The plain value has to be taken here, before the
        // mask replaces it in the copy.
        if (!empty && secrets) add_secret(*secrets, it->is_string() ? it->get<std::string>() : it->dump());
        out[it.key()] = empty ? *it : base::json::Value(kHiddenMask);
      } else {
        out[it.key()] = redact_record(*it, secrets);
      }
    }
    return out;
  }
  if (v.is_array()) {
    base::json::Value out = base::json::Value::array();
    for (const auto& e : v) out.push_back(redact_record(e, secrets));
    return out;
  }
  if (v.is_string()) return base::json::Value(base::redact_log_line(v.get<std::string>()));
  return v;
}

// The order matters: the bytes are made valid UTF-8 first, since RE2 reads its input as UTF-8,
// then the patterns run, and the known values are replaced last in whatever the patterns left.
std::string redact_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s = base::redact_log_line(base::sanitize_utf8(text));
  s = base::replace_all(secret_member(), s,
                       [](const base::Groups& g) { return std::string(g.at(1)) + kHiddenMask; });
  for (const std::string& secret : secrets) {
    // Checked again although add_secret filters too, since callers can pass a list of their own.
    if (secret.size() < kShortestSecret) continue;
    for (std::size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 1)) {
      s.replace(at, secret.size(), kHiddenMask);
    }
  }
  return s;
}

// Walks from the newest file to older ones until the budget is used up or a numbered file is
// missing, then joins the pieces in reverse so the text reads oldest first. A budget of zero reads
// nothing.
LogTail last_logs(const std::string& dir, std::size_t max_bytes) {
  LogTail tail;
  std::vector<std::pair<std::string, std::string>> newest_first;  // name, text
  std::size_t taken = 0;
  for (int n = 0; taken < max_bytes; ++n) {
    const std::string name = n == 0 ? "quillon.log" : "quillon.log." + std::to_string(n);
    auto text = read_file(base::join_path(dir, name));
    if (!text) {
      if (n == 0) continue;  // rotated files may still be there when the newest is not
      break;
    }
    // Keeps only the end of the file that overflows the budget, then drops everything through the
    // first newline, as the cut may fall inside a line. With no newline in what is left, nothing
    // of the file is kept. Setting taken to max_bytes ends the loop.
    if (taken + text->size() > max_bytes) {
      text->erase(0, text->size() - (max_bytes - taken));
      const auto line = text->find('\n');
      text->erase(0, line == std::string::npos ? text->size() : line + 1);
      taken = max_bytes;
    } else {
      taken += text->size();
    }
    // An empty file, or one cut down to nothing, is not named in the report.
    if (!text->empty()) newest_first.emplace_back(name, std::move(*text));
  }
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    tail.files.push_back(it->first);
    tail.text += it->second;
    // A file that ends without a newline gets one, or its last line would run into the first line
    // of the next file.
    if (!tail.text.empty() && tail.text.back() != '\n') tail.text += '\n';
  }
  return tail;
}

std::string diagnostics_text(const DiagnosticsParts& p) {
  const auto& secrets = p.secrets;
  std::string out;
  out += "Tovanne Dari 诊断信息\n";
  out += "说明: 密钥、令牌和密码已隐藏(" + std::string(kHiddenMask) + "),网址只留主机名。\n";
  out += "生成时间: " + p.generated_at + "\n";
  out += "版本: " + p.version + "\n";
  out += redact_text("系统: " + p.system, secrets) + "\n";
  out += redact_text("日志文件夹: " + p.log_dir, secrets) + "\n";
  out += redact_text("本地服务: " + p.server, secrets) + "\n";
  settings_section(out, "设置", p.config, secrets);
  settings_section(out, "本机偏好", p.preferences, secrets);
  std::string files;
  for (const auto& f : p.logs.files) files += (files.empty() ? "" : "、") + f;
  out += fmt::format("\n== 日志 ({}) ==\n", files.empty() ? "没有日志文件" : files);
  std::string_view rest = p.logs.text;
  // The log is masked line by line, so a pattern that allows white space cannot match across a
  // line break. The views point into p.logs.text, which has to stay unchanged during the loop.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    out += redact_text(line, secrets) + "\n";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string server_settings_dir() {
  auto dir = base::user_config_dir();
  // Callers take the empty string as "folder unknown": settings_file reports it as a problem and
  // gather_diagnostics skips the session file.
  if (!dir || dir->empty()) return "";
  return base::join_path(*dir, "Quillon");
}

DiagnosticsParts gather_diagnostics(AppState& state, const DiagnosticsSources& src) {
  DiagnosticsParts p;
  p.generated_at = local_time("yyyy-MM-dd HH:mm:ss");
  p.version = program_version();
  p.system = system_text();
  p.log_dir = src.log_dir;
  // Read once and kept as a copy, so the status line, the token and both settings reads describe
  // the same connection even if the server stops meanwhile.
  const std::optional<Connection> conn = current_conn(state);
  if (conn) {
    p.server = fmt::format("已连接 (端口 {})", conn->port);
    add_secret(p.secrets, conn->token);
  } else {
    // The lock covers only the copying of start_problem and is released before the slow reads
    // below.
    std::lock_guard lock(state.start_problem_mu);
    p.server = "未就绪" + (state.start_problem ? ": " + *state.start_problem : std::string());
  }
  p.config = settings_part(conn, route::kConfig, src.server_dir, "config.json", src.timeout);
  p.preferences = settings_part(conn, route::kPreferences, src.server_dir, "preferences.json", src.timeout);
  for (const SettingsPart* part : {&p.config, &p.preferences}) {
    // Runs on the plain values whether they came from the API or a file, so the keys are known
    // before any log line is masked.
    if (part->value) redact_record(*part->value, &p.secrets);
  }
  // The account session's token is looked for by value; nothing else of the file is used.
  if (!src.server_dir.empty()) {
    if (auto text = read_file(base::join_path(src.server_dir, "session.json"))) {
      if (auto v = base::json::parse(*text); v && v->is_object()) redact_record(*v, &p.secrets);
    }
  }
  p.logs = last_logs(src.log_dir, src.log_bytes);
  return p;
}

std::string diagnostics_file_name() { return "quillon-diagnostics-" + local_time("yyyyMMdd-HHmmss") + ".txt"; }

base::Error write_diagnostics(const std::string& path, std::string_view text) {
  // An Error that tests true is a failure. Mode 0600 lets only the file's owner read and write the
  // report.
  if (base::Error err = base::write_file_atomic(path, text, 0600)) return base::errorf("{}: {}", kCannotSaveDiagnostics, err.text());
  return base::Error();
}

}  // namespace quillon
