// The engine's zygotes are left out only where its sandbox is off anyway.
#include <QTest>

#include "app/engine_processes.h"

using quillon::engine_flags_for_processes;
using quillon::engine_flags_for_renderers;

// Checks the two pure flag functions with tables of input and expected text, without touching the
// environment. Each slot walks its table and compares the whole returned string, so the order of
// the switches and the single space between them matter too. The first failing row ends its slot,
// and its description goes into the failure message.
class EngineProcessesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void zygotes_only_where_the_sandbox_needs_them() {
    struct Case {
      const char* what;
      std::optional<std::string> disable_sandbox;
      std::string flags;
      std::string wanted;
    };
    // For the second field presence decides, not text: "0" expects --no-zygote just as "1" does,
    // while nullopt leaves the decision to the flags.
    const Case cases[] = {
        {"the sandbox on", std::nullopt, "", ""},
        {"the sandbox on, other flags", std::nullopt, "--disable-gpu", "--disable-gpu"},
        {"the sandbox off by the environment", "1", "", "--no-zygote"},
        {"any value of it turns the sandbox off", "0", "", "--no-zygote"},
        {"the sandbox off, other flags kept", "1", "--disable-gpu", "--disable-gpu --no-zygote"},
        {"the sandbox off by a flag", std::nullopt, "--no-sandbox", "--no-sandbox --no-zygote"},
        {"not twice", "1", "--no-zygote", "--no-zygote"},
        {"a flag that only begins like it", std::nullopt, "--no-sandboxing", "--no-sandboxing"},
    };
    for (const Case& c : cases) {
#if defined(Q_OS_MACOS)
      // The wanted column describes the other platforms; here the flags must come back exactly as
      // given.
      QVERIFY2(engine_flags_for_processes(c.disable_sandbox, c.flags) == c.flags, c.what);  // no zygotes there
#else
      QVERIFY2(engine_flags_for_processes(c.disable_sandbox, c.flags) == c.wanted, c.what);
#endif
    }
  }

  // Renderers are never lowered to the background (everywhere), whatever else the flags say.
  void renderers_stay_in_front() {
    struct Case {
      const char* what;
      std::string flags;
      std::string wanted;
    };
    // The last row guards against prefix matching, which would take the longer word for the switch
    // and add nothing.
    const Case cases[] = {
        {"no flags", "", "--disable-renderer-backgrounding"},
        {"other flags kept", "--disable-gpu --no-zygote", "--disable-gpu --no-zygote --disable-renderer-backgrounding"},
        {"not twice", "--disable-renderer-backgrounding", "--disable-renderer-backgrounding"},
        {"a flag that only begins like it", "--disable-renderer-backgrounding-x",
         "--disable-renderer-backgrounding-x --disable-renderer-backgrounding"},
    };
    for (const Case& c : cases) QVERIFY2(engine_flags_for_renderers(c.flags) == c.wanted, c.what);
  }
};

// The functions under test only handle strings, so no GUI application is needed.
QTEST_GUILESS_MAIN(EngineProcessesTest)
#include "engine_processes_test.moc"
