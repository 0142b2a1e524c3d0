# Branding: the Brand record, the appended brand, the portal's brand, the accent colour and the
# PNG decoder for the logo and the screens' pictures.
add_library(app_brand STATIC ${PROJECT_SOURCE_DIR}/app/brand/brand.cpp ${PROJECT_SOURCE_DIR}/app/brand/logo_png.cpp)
target_include_directories(app_brand PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_brand PUBLIC base core_json nlohmann_json::nlohmann_json PkgConfig::PNG)
