# The account pages (address book, support-request queue, team), the history tabs and the Settings
# cards.
add_library(app_pages STATIC
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/page_widgets.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/address_book_page.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/queue_page.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/account_pages/team_page.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/history_pages.cpp
  ${PROJECT_SOURCE_DIR}/app/screens/main_window/settings_pages.cpp)
target_include_directories(app_pages PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_pages PUBLIC app_shell app_theme app_records app_account_tasks core_update
  PkgConfig::ICU fmt::fmt)
# The pages, the shell and the frame's screens call each other: one more pass over the cycle so an
# object pulled in late (the dispatch calling a page) still finds the page.
set_property(TARGET app_pages PROPERTY LINK_INTERFACE_MULTIPLICITY 3)

# The screens that call the pages (the stand-ins of the main frame, then its real screens) link
# them; those libraries are declared in files that may come before or after this one.
function(tavrune_link_pages)
  foreach(t app_screen_stubs app_screens)
    if(TARGET ${t})
      target_link_libraries(${t} PUBLIC app_pages)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/app CALL tavrune_link_pages)
