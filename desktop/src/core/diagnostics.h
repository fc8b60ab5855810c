// The diagnostics file an operator saves for support (设置 → 日志 → 保存诊断文件): the program's
// version, the system, the state of the local server, its settings and this machine's
// preferences, and the last of the log, as one UTF-8 text. Nothing secret reaches it: every value
// of a key that names one (llmApiKey, ttsToken, ttsSecret, ttsAppId, any key with "key", "token",
// "secret" or "password" in its name) is masked, every other text gets the log's masks
// (addresses to their host, bearer tokens, JWTs, API keys, secret key=value pairs), and the
// secrets known by value (the server's token, the account session's token, the keys of the
// settings) are replaced wherever they appear.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

namespace quillon {

// The error of a file that could not be saved, followed by the reason.
inline constexpr const char* kCannotSaveDiagnostics = "无法保存诊断文件";

// What stands for a secret in the file (the mask of the log's redaction).
inline constexpr const char* kHiddenMask = "[已隐藏]";

// Whether a settings key names a secret.
bool is_secret_key(std::string_view key);

// A record for the file: the value of every secret key masked (an empty text stays empty, so the
// file tells whether it is set), every other text as the log masks it; nested objects and lists
// alike. The secret texts it masked are added to secrets.
base::json::Value redact_record(const base::json::Value& v, std::vector<std::string>* secrets = nullptr);

// A text for the file: the log's masks, the values of secret keys written as JSON ("token": "…")
// masked, and every secret of at least 6 characters replaced wherever it appears.
std::string redact_text(std::string_view text, const std::vector<std::string>& secrets);

// The last max_bytes of the log in dir (quillon.log and the files rotated before it, oldest
// first), starting at a whole line; the names of the files it took, oldest first.
struct LogTail {
  std::string text;
  std::vector<std::string> files;
};
LogTail last_logs(const std::string& dir, std::size_t max_bytes);

// One record of settings as the file shows it: read through the server's API or from its file,
// or why it could not be read.
struct SettingsPart {
  std::optional<base::json::Value> value;
  std::string source;  // "本地服务" or the file's path
  std::string problem;  // set when value is none
};

// Everything the file is made of, gathered.
struct DiagnosticsParts {
  std::string generated_at;  // local time
  std::string version;
  std::string system;  // the system, its kernel, the processor, Qt
  std::string log_dir;
  std::string server;  // "已连接 (端口 N)", or why no server is ready
  SettingsPart config;
  SettingsPart preferences;
  LogTail logs;
  // Known by value: the server's token, the session's token, the keys of the settings.
  std::vector<std::string> secrets;
};

// The file's text, every part redacted.
std::string diagnostics_text(const DiagnosticsParts& parts);

struct DiagnosticsSources {
  std::string log_dir;     // quillon.log and its rotated files
  std::string server_dir;  // the server's folder: config.json, preferences.json, session.json
  std::size_t log_bytes = 2 * 1024 * 1024;
  std::chrono::milliseconds timeout{3000};  // each read of the server's API
};

// The server's folder (its configuration folder's "Quillon"); empty when it cannot be told.
std::string server_settings_dir();

// Gathers the parts: the settings through the server's API (GET /api/config and
// /api/preferences with the server's token) while a server is ready, else from its files. Blocks
// (at most the two reads' time limits); for a thread that runs no event loop.
DiagnosticsParts gather_diagnostics(AppState& state, const DiagnosticsSources& sources);

// A name for the file, from the local time: "quillon-diagnostics-YYYYMMDD-HHMMSS.txt".
std::string diagnostics_file_name();

// Writes text to path as a whole (never half written); the error is kCannotSaveDiagnostics and why.
base::Error write_diagnostics(const std::string& path, std::string_view text);

}  // namespace quillon
