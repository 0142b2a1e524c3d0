# The session window: tab strip and session bar (app/session), the view, chat and their pieces
# (app/session_ui).
add_library(app_session_ui STATIC
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/session_tabs.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/chat_layout.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/chat_panel.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/chat_window.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/session_view.cpp
  ${PROJECT_SOURCE_DIR}/app/sessions/view_logic.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/view_parts.cpp)
target_include_directories(app_session_ui PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_session_ui PUBLIC app_keys app_shell app_theme fmt::fmt)
