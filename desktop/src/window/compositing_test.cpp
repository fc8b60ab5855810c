// Where the only GL is a software rasteriser the window is drawn in software and the page is told
// so; a GPU keeps the GL path; a backend the environment names is kept.
#include <QTest>

#include "window/compositing.h"

using quillon::choose_drawing;
using quillon::Compositing;

// Covers the two functions that work from their arguments alone, so the results don't depend on
// the machine's GL or environment.
class CompositingTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test pairs this with software_renderers_are_told_apart by the _data suffix and runs that
  // slot once per row, so the two names must change together.
  void software_renderers_are_told_apart_data() {
    // Column names and types must match the QFETCH calls in the test slot.
    QTest::addColumn<QString>("renderer");
    QTest::addColumn<bool>("software");
    QTest::newRow("llvmpipe") << "llvmpipe (LLVM 15.0.6, 256 bits)" << true;
    QTest::newRow("softpipe") << "softpipe" << true;
    // The capital S shows that case is ignored: the name is lowered before "swrast" is looked for.
    QTest::newRow("swrast") << "Mesa DRI Swrast" << true;
    QTest::newRow("SwiftShader") << "Google SwiftShader" << true;
    QTest::newRow("Microsoft") << "Microsoft Basic Render Driver" << true;
    QTest::newRow("Apple") << "Apple M2" << false;
    // A Mesa name alone must not count as software, since Mesa also drives real GPUs.
    QTest::newRow("Intel") << "Mesa Intel(R) UHD Graphics 620 (KBL GT2)" << false;
    QTest::newRow("NVIDIA") << "NVIDIA GeForce RTX 3060/PCIe/SSE2" << false;
    QTest::newRow("empty") << "" << false;
  }
  void software_renderers_are_told_apart() {
    QFETCH(QString, renderer);
    QFETCH(bool, software);
    QCOMPARE(quillon::is_software_renderer(renderer.toStdString()), software);
  }

  // Each row gives the three inputs, then the two expected fields. Without an environment value,
  // llvmpipe yields software for both where software may be taken, but only for compositing where
  // it may not. The last two rows show the environment overriding Qt Quick's side in either
  // direction.
  void the_choice() {
    struct Case {
      const char* what;
      std::optional<std::string> env;
      std::optional<std::string> renderer;
      bool may_take_software;
      bool software_quick;
      Compositing compositing;
    };
    const std::string llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
    const std::string gpu = "Mesa Intel(R) UHD Graphics 620";
    const Case cases[] = {
        {"software GL on Linux", std::nullopt, llvmpipe, true, true, Compositing::Software},
        {"no GL at all on Linux", std::nullopt, std::nullopt, true, true, Compositing::Software},
        {"a GPU on Linux", std::nullopt, gpu, true, false, Compositing::Gpu},
        {"the Mac's GPU", std::nullopt, "Apple M2", false, false, Compositing::Gpu},
        {"a renderer the Mac cannot name", std::nullopt, std::nullopt, false, false, Compositing::Gpu},
        {"software GL where the GL path stays", std::nullopt, llvmpipe, false, false, Compositing::Software},
        {"the environment asks for GL", "rhi", llvmpipe, true, false, Compositing::Software},
        {"the environment asks for software", "software", gpu, true, true, Compositing::Software},
    };
    for (const Case& c : cases) {
      const auto got = choose_drawing(c.env, c.renderer, c.may_take_software);
      // QVERIFY2 leaves the slot at the first failure, so the row's description is what tells
      // which case broke.
      QVERIFY2(got.software_quick == c.software_quick, c.what);
      QVERIFY2(got.compositing == c.compositing, c.what);
    }
  }
};

// No application object is created; the tested functions need none.
QTEST_APPLESS_MAIN(CompositingTest)
#include "compositing_test.moc"
