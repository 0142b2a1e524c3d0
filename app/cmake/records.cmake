# Local records: the connection history with its time texts and CSV report, the host's access log
# and the session thumbnails. Screens that show them live in libraries of their own.
add_library(app_records STATIC
  ${PROJECT_SOURCE_DIR}/app/records/records_io.cpp
  ${PROJECT_SOURCE_DIR}/app/records/time_text.cpp
  ${PROJECT_SOURCE_DIR}/app/records/history.cpp
  ${PROJECT_SOURCE_DIR}/app/records/report_csv.cpp
  ${PROJECT_SOURCE_DIR}/app/records/audit_log.cpp
  ${PROJECT_SOURCE_DIR}/app/records/thumbs.cpp)
target_include_directories(app_records PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_records PUBLIC base core_common core_json core_extras core_record proto PkgConfig::PNG fmt::fmt)
# The read-back decodes with the shell's PNG decoder (app/cmake/brand.cmake, included before this file).
if(TARGET app_brand)
  target_sources(app_records PRIVATE ${PROJECT_SOURCE_DIR}/app/records/thumbs_read.cpp)
  target_link_libraries(app_records PUBLIC app_brand)
endif()
