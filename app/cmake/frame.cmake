# The event pump, the per-session step and the window frame of the application state (app_frame),
# and the stand-ins of the screens that have no code of their own yet (app_screen_stubs).
add_library(app_frame STATIC
  ${PROJECT_SOURCE_DIR}/app/pump.cpp
  ${PROJECT_SOURCE_DIR}/app/pump_rules.cpp
  ${PROJECT_SOURCE_DIR}/app/frame.cpp
  ${PROJECT_SOURCE_DIR}/app/session_pump.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/session_rules.cpp)
target_include_directories(app_frame PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_frame PUBLIC app_shell app_session_ui fmt::fmt)

# One stub file per screen owner; each owner deletes its file when the real screens land.
set(app_screen_stub_sources)
foreach(stub main_screens account_pages)
  if(EXISTS ${PROJECT_SOURCE_DIR}/app/screen_stubs/${stub}.cpp)
    list(APPEND app_screen_stub_sources ${PROJECT_SOURCE_DIR}/app/screen_stubs/${stub}.cpp)
  endif()
endforeach()
if(app_screen_stub_sources)
  add_library(app_screen_stubs STATIC ${app_screen_stub_sources})
  target_include_directories(app_screen_stubs PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(app_screen_stubs PUBLIC app_shell app_toolkit_core)
endif()
