/*
 * Settles whether the window is drawn by a GPU or in software, then passes the answer to Qt Quick
 * and to the page. settle_drawing gathers the environment's wish and the GL renderer's name, lets
 * choose_drawing weigh them, and applies and logs the result. choose_drawing touches nothing
 * outside its arguments, so every case can be tested without GL. tell_page_compositing gets the
 * compositing value from its caller; nothing is stored here between calls.
 */
#include "window/compositing.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <algorithm>
#include <array>
#include <cctype>

#include "core/log.h"

namespace quillon {

bool is_software_renderer(std::string_view gl_renderer) {
  std::string lower(gl_renderer);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 6> kSoftware = {
      "llvmpipe", "softpipe", "swrast", "swiftshader", "software rasterizer", "microsoft basic render"};
  // A substring is enough, since drivers add versions and details around the name: "llvmpipe (LLVM
  // 15.0.6, 256 bits)" matches "llvmpipe".
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&lower](std::string_view name) { return lower.find(name) != std::string::npos; });
}

DrawingChoice choose_drawing(const std::optional<std::string>& quick_backend_env,
                             const std::optional<std::string>& gl_renderer, bool may_take_software) {
  // A renderer whose name could not be read is taken as software only where software drawing is
  // an option (Linux); the Mac keeps its GPU path.
  const bool software_gl = gl_renderer ? is_software_renderer(*gl_renderer) : may_take_software;
  DrawingChoice c;
  if (quick_backend_env) {
    // Only the exact value "software" selects the backend; another one, such as "rhi", keeps Qt
    // Quick on GL even over a software renderer.
    c.software_quick = *quick_backend_env == "software";
  } else {
    c.software_quick = may_take_software && software_gl;
  }
  // The two fields can differ: "rhi" with llvmpipe gives software_quick false but
  // Compositing::Software, as the pixels still come from the CPU.
  c.compositing = c.software_quick || software_gl ? Compositing::Software : Compositing::Gpu;
  return c;
}

std::optional<std::string> shared_gl_renderer() {
  QOpenGLContext* shared = QOpenGLContext::globalShareContext();
  if (!shared || !shared->isValid()) return std::nullopt;
  QOffscreenSurface surface;
  // The surface takes the context's own format, because makeCurrent needs the two to be
  // compatible.
  surface.setFormat(shared->format());
  surface.create();
  if (!surface.isValid() || !shared->makeCurrent(&surface)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(shared->functions()->glGetString(GL_RENDERER));
  // The name is copied while the context is current, as the string belongs to GL.
  std::optional<std::string> renderer = name ? std::optional<std::string>(name) : std::nullopt;
  shared->doneCurrent();
  return renderer;
}

DrawingChoice settle_drawing() {
  std::optional<std::string> env;
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) env = qEnvironmentVariable("QT_QUICK_BACKEND").toStdString();
#if defined(Q_OS_MACOS)
  constexpr bool may_take_software = false;
#else
  constexpr bool may_take_software = true;
#endif
  const std::optional<std::string> renderer = shared_gl_renderer();
  const DrawingChoice c = choose_drawing(env, renderer, may_take_software);
  // This must run before the first Qt Quick window is set up, as the graphics API cannot change
  // afterwards.
  if (c.software_quick && !env) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  logf("[app] drawing in {} (GL renderer {}; Qt Quick {})",
       c.compositing == Compositing::Software ? "software" : "the GPU", renderer ? "\"" + *renderer + "\"" : "none",
       c.software_quick ? "software backend" : "on GL");
  return c;
}

void tell_page_compositing(QWebEnginePage* page, Compositing compositing, bool test_knobs) {
  QWebEngineScript script;
  script.setName(QStringLiteral("quillon-compositing"));
  QString source = QStringLiteral("window.__QUILLON_COMPOSITING__ = '%1';")
                       .arg(compositing == Compositing::Software ? QStringLiteral("software") : QStringLiteral("gpu"));
  // A test build says so as well: only then does the page offer its test hooks.
  if (test_knobs) source += QStringLiteral(" window.__QUILLON_TEST_KNOBS__ = true;");
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world shares its window object with the page's own scripts; in an isolated world they
  // would not see the variables.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

}  // namespace quillon
