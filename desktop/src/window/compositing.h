// How the window's pictures are drawn: through a GPU, or in software where the only GL is a
// software rasteriser (a virtual X server, a remote session, a machine without a GPU driver).
// Decided once at start, after the application object exists and before the first view: where it
// is software, Qt Quick (which draws the web view into the window) takes its software backend, so
// no frame is drawn a second time through software GL, and the page is told, so its look leaves
// out what a software compositor redraws at great cost on every frame (the cards' backdrop
// filter). A GPU (the Mac's) keeps the GL path and the full look.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QWebEnginePage;

namespace quillon {

enum class Compositing { Gpu, Software };

struct DrawingChoice {
  Compositing compositing = Compositing::Gpu;
  bool software_quick = false;  // Qt Quick's software backend
};

// Whether a GL_RENDERER string names a software rasteriser (Mesa's llvmpipe, softpipe and swrast,
// SwiftShader, Microsoft's basic renderer).
bool is_software_renderer(std::string_view gl_renderer);

// The choice, from QT_QUICK_BACKEND as the environment sets it (nullopt: unset or empty; a value
// set there is kept, so the GL path can still be asked for), the renderer of the GL Qt found
// (nullopt: none could be made current, or its name could not be read) and whether the software
// backend may be taken by itself (Linux: the macOS build always has a GPU, so a renderer it cannot
// name still draws through it).
DrawingChoice choose_drawing(const std::optional<std::string>& quick_backend_env,
                             const std::optional<std::string>& gl_renderer, bool may_take_software);

// The renderer of Qt's shared GL context (the web engine shares it), or nullopt when there is none.
std::optional<std::string> shared_gl_renderer();

// What tells, before the application object exists and without any GL, that the window will be
// drawn in software (Linux).
struct EarlySigns {
  std::optional<std::string> quick_backend{};   // QT_QUICK_BACKEND
  std::optional<std::string> xcb_gl{};          // QT_XCB_GL_INTEGRATION
  std::optional<std::string> libgl_software{};  // LIBGL_ALWAYS_SOFTWARE
  bool gpu_device = true;                       // a DRI node (/dev/dri/card*, renderD*) or an NVIDIA device
};

// Why drawing is known to be in software before any GL is loaded, or nullopt when only the GL's
// renderer can tell: Qt Quick's software backend asked for (the web engine then uses no GL either),
// no GL integration asked for, software GL asked for, or no GPU device at all. A GL path asked for
// (another QT_QUICK_BACKEND, another GL integration) leaves it to the renderer.
std::optional<std::string> software_before_start(const EarlySigns& signs);

// Whether dev (the device folder) holds a GPU's device node.
bool gpu_device_present(const std::string& dev = "/dev");

// Before the application object (Linux; nothing on macOS, whose GPU is the default): where drawing
// is known to be in software, the platform plugin is told to load no GL at all
// (QT_XCB_GL_INTEGRATION=none): no Mesa, no LLVM, no GL context set up at start. The reason is
// kept for settle_drawing. Whether it is (then there is no GL context to share either).
bool settle_drawing_before_start();

// Makes the choice for this process and applies it (Qt Quick's backend); logs it. Where the
// choice was made before the start, it is that one (software, no GL loaded).
DrawingChoice settle_drawing();

// Tells the page in window main, at every document's creation, how the window is drawn:
// window.__QUILLON_COMPOSITING__ is "software" or "gpu"; with test_knobs (a test build:
// config::kTestKnobs) also window.__QUILLON_TEST_KNOBS__ = true.
void tell_page_compositing(QWebEnginePage* page, Compositing compositing, bool test_knobs);

}  // namespace quillon
