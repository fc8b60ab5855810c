/*
 * Maps each script kind to a path in the Qt resources and reads that file anew on every call,
 * caching nothing.
 */
#include "consoles/page_scripts.h"

#include <QFile>

namespace quillon {

std::string page_script(PageScript which) {
  const char* name = "";
  switch (which) {
    case PageScript::BuyinInit: name = ":/quillon/consoles/buyin_init.js"; break;
    case PageScript::BuyinPoll: name = ":/quillon/consoles/buyin_poll.js"; break;
    case PageScript::AnchorInit: name = ":/quillon/consoles/anchor_init.js"; break;
    case PageScript::AnchorPoll: name = ":/quillon/consoles/anchor_poll.js"; break;
  }
  QFile f(QString::fromLatin1(name));
  // Without the Text flag, line endings are not translated: the bytes come back as stored.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

}  // namespace quillon
