# The desktop program tavrune-remote: app_shell, app_frame, the native window and every other app
# library. Those are declared in files under app/cmake that may come later in the include order,
# so the links are made once the whole app folder has been read.
add_executable(tavrune-remote ${PROJECT_SOURCE_DIR}/app/main.cpp)
target_link_libraries(tavrune-remote PRIVATE app_shell app_frame)

function(tavrune_link_program)
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/app PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(kind ${t} TYPE)
    if(t MATCHES "^app_" AND kind STREQUAL "STATIC_LIBRARY")
      target_link_libraries(tavrune-remote PRIVATE ${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/app CALL tavrune_link_program)
