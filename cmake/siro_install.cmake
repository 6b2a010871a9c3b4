# Installing siro: the headers, the shared libraries with their SONAME versions, a CMake package
# (find_package(siro) gives siro::siro and siro::sirolo), pkg-config files and the tools. The
# installed tree is relocatable: the package, the .pc files and the run paths name only places
# relative to themselves. CPack makes a Debian package of the same tree.
#
# Included at the end of the top-level CMakeLists.txt, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SIRO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/siro)
set(SIRO_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- The version header -------------------------------------------------------------------
configure_file(${CMAKE_CURRENT_LIST_DIR}/siro_version.h.in
               ${PROJECT_BINARY_DIR}/include/siro_version.h @ONLY)

# ---- The libraries ------------------------------------------------------------------------
set(SIRO_INSTALLED_LIBRARIES siro sirolo siroplatform)
if(TARGET siro_emulator)
  list(APPEND SIRO_INSTALLED_LIBRARIES siro_emulator)  # the far end of sim:modem, in sirolo
endif()

foreach(library IN LISTS SIRO_INSTALLED_LIBRARIES)
  # Each library finds the others beside itself, wherever the tree is.
  set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
  # Users include the headers from the source tree (and the version header from the build
  # tree) while building here, and from the install tree's include folder once installed.
  get_target_property(directories ${library} INTERFACE_INCLUDE_DIRECTORIES)
  set(interface "")
  foreach(directory IN LISTS directories)
    if(directory MATCHES "^\\$<")
      list(APPEND interface "${directory}")
    else()
      list(APPEND interface "$<BUILD_INTERFACE:${directory}>")
    endif()
  endforeach()
  list(APPEND interface "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>"
       "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_target_properties(${library} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${interface}")
endforeach()
# The objects that make libsiro, which the tests link directly, include siro.h too.
target_include_directories(siro_objects PUBLIC ${PROJECT_BINARY_DIR}/include)

# libsiro's users call the driver's functions too (SiroloMapDevice, SiroloErrorText), and
# perhaps the host services', so its link name is a linker script that brings both libraries
# where they are used: "-lsiro" alone links such a program.
set(SIRO_LINK_SCRIPT ${PROJECT_BINARY_DIR}/install/libsiro.so)
file(WRITE ${SIRO_LINK_SCRIPT}
     "/* GNU ld script: libsiro, and the port driver and host services that it stands on, each\n"
     "   linked only where the program calls it. */\n"
     "INPUT(libsiro.so.${PROJECT_VERSION_MAJOR} AS_NEEDED(libsirolo.so.${PROJECT_VERSION_MAJOR} "
     "libsiroplatform.so.${PROJECT_VERSION_MAJOR}))\n")

install(TARGETS siro EXPORT siroTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
list(REMOVE_ITEM SIRO_INSTALLED_LIBRARIES siro)
install(TARGETS ${SIRO_INSTALLED_LIBRARIES} EXPORT siroTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${SIRO_LINK_SCRIPT} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  install(TARGETS siro LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/siro.h ${PROJECT_SOURCE_DIR}/include/siro_records.h
              ${PROJECT_SOURCE_DIR}/include/sirolo.h
              ${PROJECT_SOURCE_DIR}/include/siro_platform.h
              ${PROJECT_SOURCE_DIR}/include/siro_emulator.h
              ${PROJECT_BINARY_DIR}/include/siro_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ---- The tools ----------------------------------------------------------------------------
foreach(tool siro-cli siro-modemd)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# ---- CMake package ------------------------------------------------------------------------
install(EXPORT siroTargets NAMESPACE siro:: DESTINATION ${SIRO_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/siroConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install/siroConfig.cmake
                              INSTALL_DESTINATION ${SIRO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/siroConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/siroConfig.cmake
              ${PROJECT_BINARY_DIR}/install/siroConfigVersion.cmake
        DESTINATION ${SIRO_INSTALL_CMAKEDIR})

# ---- pkg-config ---------------------------------------------------------------------------
# The prefix is found from where the .pc file lies, so that the tree can move.
file(RELATIVE_PATH SIRO_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${SIRO_INSTALL_PKGCONFIGDIR}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" SIRO_PC_TO_PREFIX "${SIRO_PC_TO_PREFIX}")
foreach(pc siro sirolo)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/${pc}.pc DESTINATION ${SIRO_INSTALL_PKGCONFIGDIR})
endforeach()

# ---- Debian package -----------------------------------------------------------------------
# cpack -G DEB in a build tree (tools/package.sh makes one from the release build).
set(CPACK_PACKAGE_NAME siro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "serial communication for applications, with a Hayes modem layer and emulator")
set(CPACK_PACKAGE_DESCRIPTION
    "siro opens serial ports with ring buffers, moves bytes under time-outs, waits for replies in
the incoming stream, drives Hayes modems and computes CRCs, behind a plain C API. It comes with
its port driver, simulated lines and an emulated modem for testing, the siro command-line tool
and siro-modemd, which serves emulated modems on pseudo-terminals.")
set(CPACK_PACKAGE_CONTACT "siro maintainers <maintainers@siro.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(SIRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SIRO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the libraries the binaries need
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
