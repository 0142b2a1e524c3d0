# The settings file config.json and the stored unattended password.
add_library(app_settings STATIC ${PROJECT_SOURCE_DIR}/app/settings/settings.cpp)
target_include_directories(app_settings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_settings PUBLIC base core_common core_json platform)
