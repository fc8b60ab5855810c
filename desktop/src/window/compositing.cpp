#include "window/compositing.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/log.h"

namespace quillon {

bool is_software_renderer(std::string_view gl_renderer) {
  std::string lower(gl_renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 6> kSoftware = {
      "llvmpipe", "softpipe", "swrast", "swiftshader", "software rasterizer", "microsoft basic render"};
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
    c.software_quick = *quick_backend_env == "software";
  } else {
    c.software_quick = may_take_software && software_gl;
  }
  c.compositing = c.software_quick || software_gl ? Compositing::Software : Compositing::Gpu;
  return c;
}

std::optional<std::string> shared_gl_renderer() {
  QOpenGLContext* shared = QOpenGLContext::globalShareContext();
  if (!shared || !shared->isValid()) return std::nullopt;
  QOffscreenSurface surface;
  surface.setFormat(shared->format());
  surface.create();
  if (!surface.isValid() || !shared->makeCurrent(&surface)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(shared->functions()->glGetString(GL_RENDERER));
  std::optional<std::string> renderer = name ? std::optional<std::string>(name) : std::nullopt;
  shared->doneCurrent();
  return renderer;
}

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<std::string> env_of(const char* name) {
  if (qEnvironmentVariableIsEmpty(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

// Why drawing was known to be in software before the start (settle_drawing_before_start).
std::optional<std::string> g_software_before_start;

}  // namespace

std::optional<std::string> software_before_start(const EarlySigns& signs) {
  if (signs.quick_backend) {
    if (*signs.quick_backend == "software") return "QT_QUICK_BACKEND=software";
    return std::nullopt;  // a GL path asked for
  }
  if (signs.xcb_gl) {
    if (lowered(*signs.xcb_gl) == "none") return "QT_XCB_GL_INTEGRATION=none";
    return std::nullopt;
  }
  if (signs.libgl_software) {
    const std::string v = lowered(*signs.libgl_software);
    if (v == "1" || v == "true" || v == "yes" || v == "y") return "LIBGL_ALWAYS_SOFTWARE";
  }
  if (!signs.gpu_device) return "no GPU device";
  return std::nullopt;
}

bool gpu_device_present(const std::string& dev) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* nvidia : {"nvidia0", "nvidiactl"}) {
    if (fs::exists(fs::path(dev) / nvidia, ec)) return true;
  }
  for (fs::directory_iterator it(fs::path(dev) / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("card") || name.starts_with("renderD")) return true;
  }
  return false;
}

bool settle_drawing_before_start() {
#if !defined(Q_OS_MACOS)
  g_software_before_start = software_before_start(EarlySigns{
      .quick_backend = env_of("QT_QUICK_BACKEND"),
      .xcb_gl = env_of("QT_XCB_GL_INTEGRATION"),
      .libgl_software = env_of("LIBGL_ALWAYS_SOFTWARE"),
      .gpu_device = gpu_device_present(),
  });
  if (g_software_before_start && qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
  }
#endif
  return g_software_before_start.has_value();
}

DrawingChoice settle_drawing() {
  std::optional<std::string> env = env_of("QT_QUICK_BACKEND");
  if (g_software_before_start) {
    if (!env) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    logf("[app] drawing in software ({}, known before the start: no GL set up; Qt Quick software backend)",
         *g_software_before_start);
    return DrawingChoice{.compositing = Compositing::Software, .software_quick = true};
  }
#if defined(Q_OS_MACOS)
  constexpr bool may_take_software = false;
#else
  constexpr bool may_take_software = true;
#endif
  const std::optional<std::string> renderer = shared_gl_renderer();
  const DrawingChoice c = choose_drawing(env, renderer, may_take_software);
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
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

}  // namespace quillon
