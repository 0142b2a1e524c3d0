# The program's look: palette, fonts, style, themed widget wrappers, panels, cards, modals and the
# hand-drawn widgets. Initials are upper-cased with ICU's root locale.
add_library(app_theme STATIC
  ${PROJECT_SOURCE_DIR}/app/theme/theme.cpp
  ${PROJECT_SOURCE_DIR}/app/theme/widgets.cpp
  ${PROJECT_SOURCE_DIR}/app/theme/drawn.cpp
  ${PROJECT_SOURCE_DIR}/app/theme/initials.cpp
  ${PROJECT_SOURCE_DIR}/app/theme/layout.cpp
  ${PROJECT_SOURCE_DIR}/app/theme/record.cpp
  ${PROJECT_SOURCE_DIR}/app/theme/soft_wrap.cpp)
target_include_directories(app_theme PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_theme PUBLIC app_toolkit_core PkgConfig::ICU)
