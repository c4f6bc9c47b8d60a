# The warnings every target of this project builds clean with. Every helper
# here carries the prefix: functions are global, and a project that takes this
# one in may well have a project_warnings of its own.
function(pelorant_project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# The library's version; a shared library gets the versioned SONAME
# lib<target>.so.<major>, which the package's compatibility rule matches.
function(pelorant_version_library target)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# Installs a library target with its headers and a package config that
# find_package(<target> CONFIG) reads, unless PELORANT_INSTALL is off.
function(pelorant_install_library target)
  if(NOT PELORANT_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT ${target}Targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  install(EXPORT ${target}Targets NAMESPACE ${target}::
          DESTINATION ${config_dir})
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/${target}Config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
    INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
          DESTINATION ${config_dir})
endfunction()

# Links a service executable statically: its daemon then keeps a fraction of
# the resident memory and starts in about half the time. Sanitizer runtimes
# and shared builds need dynamic linking.
function(pelorant_link_service_statically target)
  if(NOT PELORANT_SANITIZERS AND NOT BUILD_SHARED_LIBS)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
