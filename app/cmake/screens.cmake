# The main window's frame and sign-in window, the home page and the customer-side screens
# (app_screens). The window frame calls them, so app_frame carries them to whoever links it.
add_library(app_screens STATIC
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/main_frame.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/home.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/login_window.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/screen_draw.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/consent.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/unattended.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/quick_support.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/customer/banner.cpp)
target_include_directories(app_screens PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_screens PUBLIC app_shell app_theme app_toolkit_core app_records app_brand
  app_account_tasks platform fmt::fmt $<TARGET_NAME_IF_EXISTS:app_screen_stubs>
  $<TARGET_NAME_IF_EXISTS:app_pages>)
if(TARGET app_frame)
  target_link_libraries(app_frame PUBLIC app_screens)
endif()
