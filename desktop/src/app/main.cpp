// quillon: the desktop program.
#include "app/app.h"

int main(int argc, char** argv) { return quillon::run(argc, argv); }
