// The desktop program: assembles the application and runs its event loop.
#pragma once

#include <QStringList>

namespace quillon {

// The whole program; its exit status.
int run(int argc, char** argv);

// The origins whose pages get the bridge: the app's own, and the development address in a
// development build.
QStringList app_origins();

}  // namespace quillon
