# Every outside library the project links, found once here so each module only names targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-rtp-1.0 gstreamer-video-1.0)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xtst xfixes xrandr xkbcommon)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(GLFW QUIET IMPORTED_TARGET glfw3)

# Boost.Asio/Beast are header-only here; one target that carries the defines we rely on.
add_library(tavrune_boost INTERFACE)
target_link_libraries(tavrune_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tavrune_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
