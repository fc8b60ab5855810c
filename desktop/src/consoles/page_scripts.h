// The four page scripts of the Douyin console views, fixed texts shipped in the program's
// resources (buyin_init.js, buyin_poll.js, anchor_init.js, anchor_poll.js beside this file).
#pragma once

#include <string>

namespace quillon {

enum class PageScript {
  BuyinInit,   // at document start of every page of buyin-win and buyin
  BuyinPoll,   // evaluated by the poller in buyin and buyin-win
  AnchorInit,  // at document start of every page of anchor-win
  AnchorPoll,  // evaluated by the poller in anchor-win
};

// The script's text; empty only when the resources are missing from the program.
std::string page_script(PageScript which);

}  // namespace quillon
