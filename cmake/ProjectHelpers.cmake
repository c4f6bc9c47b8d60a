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

# Where a static service's functions go: in the order its roles first run
# them (bench/record-function-order writes the list), so the few pages of code
# the daemon runs share a few of the kernel's 64 KiB fault-around blocks
# instead of keeping most of the executable resident. Only lld takes such a
# list; without it the default linker lays the functions out as it always has.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PELORANT_LINKER_LLD)
set(pelorant_service_function_order ${CMAKE_CURRENT_LIST_DIR}/service-function-order.txt)

# Links a service executable statically: its daemon then keeps a fraction of
# the resident memory and starts in about half the time. Sanitizer runtimes
# and shared builds need dynamic linking.
function(pelorant_link_service_statically target)
  if(PELORANT_SANITIZERS OR BUILD_SHARED_LIBS)
    return()
  endif()
  target_link_options(${target} PRIVATE -static)
  if(PELORANT_LINKER_LLD)
    # Names the list lacks (another build's, or code since changed) are
    # placed as usual, hence no warning for them.
    target_link_options(${target} PRIVATE -fuse-ld=lld
      -Wl,--symbol-ordering-file=${pelorant_service_function_order}
      -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${pelorant_service_function_order})
  endif()
endfunction()
