# The application shell: start-up and one-shot options, the single-instance rule, the application
# state, the viewer sessions and the screens' shared helpers.
set(TAVRUNE_DEFAULT_SERVER "wss://signal.tavrune.com" CACHE STRING "Signalling server used when nothing else names one")
set(TAVRUNE_DEFAULT_PORTAL "https://portal.tavrune.com" CACHE STRING "Portal for team brands when nothing else names one")

add_library(app_shell STATIC
  ${PROJECT_SOURCE_DIR}/app/app.cpp
  ${PROJECT_SOURCE_DIR}/app/app_sessions.cpp
  ${PROJECT_SOURCE_DIR}/app/startup.cpp
  ${PROJECT_SOURCE_DIR}/app/instance.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/screen_helpers.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/chat_state.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/session_files.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/viewer_sessions.cpp)
target_include_directories(app_shell PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(app_shell PRIVATE
  TAVRUNE_DEFAULT_SERVER="${TAVRUNE_DEFAULT_SERVER}"
  TAVRUNE_DEFAULT_PORTAL="${TAVRUNE_DEFAULT_PORTAL}")
target_link_libraries(app_shell PUBLIC
  base core_common core_async core_account core_host core_viewer proto platform tavrune_boost
  nlohmann_json::nlohmann_json fmt::fmt PkgConfig::ICU)

# Sibling libraries, linked once they exist (targets are resolved when the build is generated, so
# the order of the files under app/cmake does not matter). app_toolkit: start-up calls run_native.
foreach(part settings:app_settings brand:app_brand records:app_records keys:app_keys theme:app_theme
             toolkit:app_toolkit_core toolkit:app_toolkit account:app_account_tasks updater:app_updater
             frame:app_frame session_ui:app_session_ui)
  string(REPLACE ":" ";" pair ${part})
  list(GET pair 0 file)
  list(GET pair 1 lib)
  if(EXISTS ${PROJECT_SOURCE_DIR}/app/cmake/${file}.cmake)
    target_link_libraries(app_shell PUBLIC ${lib})
  endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/core/update/CMakeLists.txt)
  target_link_libraries(app_shell PUBLIC core_update)
endif()
