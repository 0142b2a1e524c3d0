# The viewer sessions (app/sessions): their entries and tasks, the rules of the per-session step,
# the session view's arithmetic, the chat state with its layout, and the session's file helpers.
add_library(app_sessions STATIC
  ${PROJECT_SOURCE_DIR}/app/sessions/chat_layout.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/chat_state.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/session_files.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/session_rules.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/view_logic.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/viewer_sessions.cpp)
target_include_directories(app_sessions PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_sessions PUBLIC app_account app_records app_keys app_toolkit_core core_viewer core_host
  core_record core_common platform base fmt::fmt)
