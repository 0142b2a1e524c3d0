# The program's frame (app/ itself): start-up and one-shot options, the single-instance rule, the
# application state with its viewer-session operations, the event pump and the per-session step,
# and the window frame with its table of screens. The frame draws app_screens, which are drawn over
# the state: see app/cmake/screens.cmake for the pair.
set(TAVRUNE_DEFAULT_SERVER "wss://signal.tavrune.com" CACHE STRING "Signalling server used when nothing else names one")
set(TAVRUNE_DEFAULT_PORTAL "https://portal.tavrune.com" CACHE STRING "Portal for team brands when nothing else names one")

add_library(app_shell STATIC
  ${PROJECT_SOURCE_DIR}/app/app.cpp
  ${PROJECT_SOURCE_DIR}/app/app_sessions.cpp
  ${PROJECT_SOURCE_DIR}/app/startup.cpp
  ${PROJECT_SOURCE_DIR}/app/instance.cpp
  ${PROJECT_SOURCE_DIR}/app/pump.cpp
  ${PROJECT_SOURCE_DIR}/app/pump_rules.cpp
  ${PROJECT_SOURCE_DIR}/app/session_pump.cpp
  ${PROJECT_SOURCE_DIR}/app/frame.cpp)
target_include_directories(app_shell PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(app_shell PRIVATE
  TAVRUNE_DEFAULT_SERVER="${TAVRUNE_DEFAULT_SERVER}"
  TAVRUNE_DEFAULT_PORTAL="${TAVRUNE_DEFAULT_PORTAL}")
# app_toolkit: the start-up opens the native window.
target_link_libraries(app_shell PUBLIC
  app_screens app_sessions app_account app_records app_settings app_brand app_keys app_updater app_theme
  app_toolkit app_toolkit_core
  base core_common core_async core_account core_host core_viewer core_update proto platform tavrune_boost
  nlohmann_json::nlohmann_json fmt::fmt PkgConfig::ICU)
set_property(TARGET app_shell PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
