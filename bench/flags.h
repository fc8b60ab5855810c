// The benches' options: `--name=value` on the command line, or PREFIX_NAME in the environment
// (dashes become underscores: --cache-mb is QUILLON_MONTH_CACHE_MB), the command line winning.
// A flag without a value is "1". An argument that is no flag, or a flag the bench does not know,
// ends the program with exit code 64 (a mistyped name would otherwise run with the default).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class Flags {
 public:
  Flags(std::string_view env_prefix, std::initializer_list<const char*> names, int argc, char** argv)
      : names_(names.begin(), names.end()) {
    for (const std::string& name : names_) {
      if (const char* v = std::getenv(env_name(env_prefix, name).c_str())) given_[name] = v;
    }
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) {
        std::fprintf(stderr, "unknown argument %s\n", a.c_str());
        std::exit(64);
      }
      a = a.substr(2);
      const auto eq = a.find('=');
      const std::string key = eq == std::string::npos ? a : a.substr(0, eq);
      if (std::find(names_.begin(), names_.end(), key) == names_.end()) {
        std::fprintf(stderr, "unknown flag --%s\n", key.c_str());
        std::exit(64);
      }
      given_[key] = eq == std::string::npos ? "1" : a.substr(eq + 1);
    }
  }

  bool has(const std::string& name) const { return given_.count(name) > 0; }
  // The flag's text, or "" when it was not given.
  std::string text(const std::string& name) const {
    const auto it = given_.find(name);
    return it == given_.end() ? std::string() : it->second;
  }
  // Given and not "0".
  bool on(const std::string& name) const { return has(name) && text(name) != "0"; }
  // Each of these leaves field as it is when the flag was not given.
  void number(const std::string& name, int& field) const {
    if (has(name)) field = std::atoi(text(name).c_str());
  }
  void number(const std::string& name, double& field) const {
    if (has(name)) field = std::atof(text(name).c_str());
  }
  void text(const std::string& name, std::string& field) const {
    if (has(name)) field = text(name);
  }

  static std::string env_name(std::string_view prefix, std::string_view flag) {
    std::string out(prefix);
    for (char c : flag) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::string> given_;
};

}  // namespace bench
