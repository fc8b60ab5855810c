# Writes the resource collection of the built web UI: every file under DIST, as /web/<path>.
# Usage: cmake -DDIST=<web-dist> -DQRC=<out.qrc> -P web-qrc.cmake
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(out "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/web\">\n")
foreach(f IN LISTS files)
  string(APPEND out "  <file alias=\"${f}\">${DIST}/${f}</file>\n")
endforeach()
string(APPEND out "</qresource>\n</RCC>\n")
file(WRITE "${QRC}" "${out}")
