# The desktop program's application configuration, all in one place. Everything here is fixed
# when the program is built: the program reads no file and no environment variable of its own for
# any of it. src/core/app_config.h.in turns it into constants of the program.

# Identity.
set(QUILLON_PRODUCT_NAME "Tovanne Dari")
set(QUILLON_VERSION "1.0.24")
set(QUILLON_IDENTIFIER "com.tovanne.dari")
set(QUILLON_PACKAGE_NAME "quillon")
set(QUILLON_DESCRIPTION "Quillon 无人口播直播")

# Window main: the one window the program opens at start.
set(QUILLON_WINDOW_TITLE "Tovanne Dari · 无人口播直播")
set(QUILLON_WINDOW_WIDTH 1280)
set(QUILLON_WINDOW_HEIGHT 820)
set(QUILLON_WINDOW_MIN_WIDTH 960)
set(QUILLON_WINDOW_MIN_HEIGHT 640)

# The test knobs, for the test and bench builds only (scripts/test.sh and the benches turn them
# on): the updater accepts http on loopback addresses; the environment variables
# QUILLON_UPDATE_FEED and QUILLON_UPDATE_PUBKEY replace the feed and key below,
# QUILLON_BUYIN_ORIGIN and QUILLON_ANCHOR_ORIGIN the consoles' origins; QUILLON_TEST_SAVE_PATH
# answers a save dialog (the diagnostics file) without showing it; and
# QUILLON_TEST_REMOTE_DEBUG=1 opens the web engine's remote debugging on loopback. Off, whatever
# the build type, the program honours none of them.
option(QUILLON_TEST_KNOBS "Test build: honour the test knobs of the environment" OFF)

# A development build loads the page from the web UI's development server (`npm run dev` in
# web/) instead of the embedded files, and lets that address use the bridge.
option(QUILLON_DEV "Development build: window main loads the web UI's development server" OFF)
set(QUILLON_DEV_URL "http://localhost:1420/")

# The update feed and the key its packages are signed with (a minisign public key file, Base64).
# This key is a stand-in whose secret half was thrown away: replace both with the maker's before
# the first release.
set(QUILLON_UPDATE_ENDPOINT "https://dl.tovanne.com/quillon/latest.json")
set(QUILLON_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMEU4MTBDN0Y0REY2MEEyNgpSV1FtQ3ZaTmZ3eUJEdktFWkd1a3I3cFI2bzF5OXdaWFlhSDlyTzdPUDFsSi9tVkl0d1BBU1NvRAo=")

# The two Douyin consoles the console views show: scheme and host, no path. (The server matches
# the anchor dashboard's host on its own; tests point both at fixture pages.)
set(QUILLON_BUYIN_ORIGIN "https://buyin.jinritemai.com")
set(QUILLON_ANCHOR_ORIGIN "https://anchor.douyin.com")

# What the platform gives only on macOS, with its Linux stand-in: the keep-awake tool (run as
# "<tool> -dims -w <pid>") and the program that opens the installer package (run as
# "<opener> -W <package>", by its absolute path) and shows the log's folder in the file manager
# ("<opener> <folder>"). On Linux both are quillon-standin, a program of
# ours built beside quillon (desktop/standin): it logs its arguments and honours -w. A name
# without a folder is found beside the program's own executable, as the server is.
set(QUILLON_VIRTUAL_AUDIO_PACKAGE "resources/BlackHole2ch-0.7.1.pkg")
if(APPLE)
  set(QUILLON_KEEPAWAKE_PROGRAM "/usr/bin/caffeinate")
  set(QUILLON_PACKAGE_OPENER "/usr/bin/open")
  set(QUILLON_VIRTUAL_AUDIO_DRIVER "/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver")
else()
  set(QUILLON_KEEPAWAKE_PROGRAM "quillon-standin")
  set(QUILLON_PACKAGE_OPENER "quillon-standin")
  # A PipeWire drop-in that makes a virtual sink stands in for the driver bundle.
  set(QUILLON_VIRTUAL_AUDIO_DRIVER "/etc/pipewire/pipewire.conf.d/quillon-virtual-cable.conf")
endif()
# The second place to look for shipped resources, so a development build run from its build
# folder finds them.
set(QUILLON_DEV_RESOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}")
