# The GUI toolkit layer: the only code that calls GLFW or OpenGL. Window, frame loop, repaint,
# window commands, textures, clipboard, input events, and the embedded fonts (Lato, DejaVu Sans Mono).
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
find_package(OpenGL REQUIRED)
find_package(glfw3 QUIET CONFIG)
find_package(X11 REQUIRED)

set(tavrune_lato_regular /usr/share/fonts/truetype/lato/Lato-Regular.ttf)
set(tavrune_lato_bold /usr/share/fonts/truetype/lato/Lato-Bold.ttf)
# The monospace family (device and team IDs): DejaVu Sans Mono from fonts-dejavu-core.
set(tavrune_dejavu_mono /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf)
set(tavrune_fonts_cpp ${CMAKE_CURRENT_BINARY_DIR}/toolkit_lato_fonts.cpp)
add_custom_command(
  OUTPUT ${tavrune_fonts_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${tavrune_fonts_cpp} -DREGULAR=${tavrune_lato_regular}
          -DBOLD=${tavrune_lato_bold} -DMONO=${tavrune_dejavu_mono} -P ${PROJECT_SOURCE_DIR}/app/toolkit/embed_fonts.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/app/toolkit/embed_fonts.cmake ${tavrune_lato_regular} ${tavrune_lato_bold}
          ${tavrune_dejavu_mono}
  COMMENT "Embedding the Lato and DejaVu Sans Mono fonts"
  VERBATIM)

# Fonts and the GUI context interface: what the headless harness needs, without GLFW or GL.
add_library(app_toolkit_core STATIC
  ${PROJECT_SOURCE_DIR}/app/toolkit/gui.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/fonts.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/frame_hint.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/input_queue.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/keys.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/partial_draw.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/utf8_repair.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/text_bounds.cpp
  ${tavrune_fonts_cpp})
target_include_directories(app_toolkit_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_toolkit_core PUBLIC PkgConfig::IMGUI core_async base)

# The native window over GLFW 3.3 and OpenGL 3.
add_library(app_toolkit STATIC
  ${PROJECT_SOURCE_DIR}/app/toolkit/drag_over.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/frame_painter.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/native.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/native_window.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/textures.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/window_input.cpp
  ${PROJECT_SOURCE_DIR}/app/toolkit/x11_modifiers.cpp)
target_include_directories(app_toolkit PUBLIC ${PROJECT_SOURCE_DIR})
list(GET IMGUI_INCLUDE_DIRS 0 tavrune_imgui_include)
target_include_directories(app_toolkit SYSTEM PRIVATE ${tavrune_imgui_include}/backends)
target_link_libraries(app_toolkit PUBLIC app_toolkit_core core_common PkgConfig::GLFW OpenGL::GL X11::X11 X11::X11_xcb X11::xcb Threads::Threads
  ${CMAKE_DL_LIBS})
