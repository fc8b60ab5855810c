// The resource file that the build makes from web/dist goes into the program as it is, so a
// change of the web UI reassembles this one small file instead of compiling a generated source.
#include "window/web_ui.h"

#include <QResource>

#ifndef QUILLON_WEB_RCC
#error "QUILLON_WEB_RCC names the resource file of the built web UI"
#endif

#ifdef __APPLE__
#define QUILLON_SECTION ".const_data"
#define QUILLON_SYMBOL "_quillon_web_ui"
#else
#define QUILLON_SECTION ".section .rodata"
#define QUILLON_SYMBOL "quillon_web_ui"
#endif

__asm__(QUILLON_SECTION "\n"
        ".balign 16\n"
        ".globl " QUILLON_SYMBOL "\n" QUILLON_SYMBOL ":\n"
        ".incbin \"" QUILLON_WEB_RCC "\"\n"
        ".byte 0\n"
        ".text\n");

extern "C" const unsigned char quillon_web_ui[];

namespace quillon {

bool register_web_ui() { return QResource::registerResource(quillon_web_ui); }

}  // namespace quillon
