// What the page's console commands do to the Douyin console views, as the command table sees
// it. The views themselves (consoles.h) live on the event loop's thread; each operation may be
// called from any thread and answers when it is done there. An Error's text goes to the page.
#pragma once

#include <string>

#include "base/error.h"

namespace quillon {

class ConsoleActions {
 public:
  virtual ~ConsoleActions() = default;

  // Focus the window when it exists, else make it.
  virtual base::Error open_buyin() = 0;
  virtual base::Error open_anchor() = 0;
  // Close the anchor dashboard's window when it exists.
  virtual base::Error close_anchor() = 0;

  // buyin_embed as the call arrives, on the event loop's thread and in the order of the calls:
  // from now on the page wants the embedded view shown (buyin_embed_hide takes the wish back),
  // at this rectangle. The bodies of overlapping calls may land in any order; each places the
  // view at the rectangle asked for last, so the view ends where the page asked last.
  virtual void embed_requested(double x, double y, double w, double h) = 0;
  // Create or move the embedded Buyin view to the page's rectangle (CSS pixels of window main),
  // or to the one of the latest embed_requested when there was one.
  virtual base::Error buyin_embed(double x, double y, double w, double h) = 0;
  virtual base::Error buyin_embed_hide() = 0;
  // Navigate a Buyin view to path on the Buyin console's host.
  virtual base::Error buyin_goto(const std::string& path) = 0;
  // Sign out of the consoles (all of their site data goes) and load the Buyin cart page.
  virtual base::Error buyin_relogin() = 0;
};

}  // namespace quillon
