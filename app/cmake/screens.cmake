# Every screen (app/screens): the main window with its pages and dialogs, the account pages, the
# customer-side screens and the session window, each a free function over the application state.
# The state and the frame that draws the screens are app_shell's, so the two libraries link each
# other; one more pass over the pair lets an object pulled in late (a page the frame's table
# names) still find what it calls.
add_library(app_screens STATIC
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/main_frame.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/home.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/login_window.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/history_pages.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/settings_pages.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/screen_helpers.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/page_widgets.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/address_book_page.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/queue_page.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/team_page.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/screen_draw.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/consent.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/unattended.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/quick_support.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/banner.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/session_tabs.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/session_view.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/view_parts.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/chat_window.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/session_window/chat_panel.cpp)
target_include_directories(app_screens PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_screens PUBLIC app_shell app_sessions app_account app_records app_settings app_brand
  app_keys app_theme app_toolkit_core core_update platform PkgConfig::ICU fmt::fmt)
set_property(TARGET app_screens PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
