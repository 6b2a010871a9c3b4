# Installing siro, in three parts that `cmake --install BUILD --component NAME` installs alone:
#
#   Runtime      the shared libraries under their SONAME versions (on Windows the DLLs)
#   Development  headers, the link names, static libraries, the CMake package (find_package(siro)
#                gives siro::siro and siro::sirolo, and siro::siro_static), pkg-config files; on
#                Windows the import libraries and the module-definition files
#   Tools        siro, siro-modemd, xmodem-send, xmodem-recv (those the build makes), their man
#                pages and siro's bash completion
#
# The installed tree is relocatable: the package, the .pc files and the run paths name only places
# relative to themselves (a distribution's build turns the run paths off with
# CMAKE_SKIP_INSTALL_RPATH). debian/ makes Debian packages of the same parts.
#
# Versions and the ABI. The project's version is MAJOR.MINOR.PATCH, and MAJOR is the SONAME's
# number (libsiro.so.MAJOR, the package libsiroMAJOR):
# - MAJOR moves, and the SONAME with it, when a program built against the old libraries could
#   misbehave with the new: an exported function removed or renamed, its arguments, result or
#   calling convention changed, a record of siro_records.h laid out otherwise, a named value or a
#   documented behaviour changed in meaning. Nothing else moves it.
# - MINOR moves when something is added that old programs cannot notice: a new exported function,
#   a new named value, a new device name. Programs built against it may need that MINOR.
# - PATCH moves for fixes that keep every promise of the headers.
# The CMake version file says the same (SameMajorVersion): find_package(siro 0.1) takes any 0.y
# with y >= 1 and no other MAJOR; debian/libsiro0.symbols records the version each export came in.
#
# Included by the top-level CMakeLists.txt once the libraries and tools exist, before the tests.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SIRO_SOVERSION ${PROJECT_VERSION_MAJOR})
set(SIRO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/siro)
set(SIRO_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- The version header -------------------------------------------------------------------
configure_file(${CMAKE_CURRENT_LIST_DIR}/siro_version.h.in
               ${PROJECT_BINARY_DIR}/include/siro_version.h @ONLY)

# ---- The libraries ------------------------------------------------------------------------
# On Windows siroplatform is a static part of siro.dll and of the build's own programs: users of
# siro.dll link nothing of it (it is installed, for programs that want its functions, but not
# part of siro::siro). siro_emulator lives in sirolo32.dll there, and its target names the driver.
if(WIN32)
  set(SIRO_INSTALLED_LIBRARIES siro sirolo)
  get_target_property(links siro INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM links REPLACE "^siroplatform$" "$<BUILD_INTERFACE:siroplatform>")
  set_target_properties(siro PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
  install(TARGETS siroplatform ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
else()
  set(SIRO_INSTALLED_LIBRARIES siro sirolo siroplatform)
endif()
if(TARGET siro_emulator)
  list(APPEND SIRO_INSTALLED_LIBRARIES siro_emulator)  # the far end of sim:modem, in sirolo
endif()

# Users include the headers from the source tree (and the version header from the build tree)
# while building here, and from the install tree's include folder once installed.
function(siro_install_interface target)
  get_target_property(directories ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(interface "")
  foreach(directory IN LISTS directories)
    if(directory MATCHES "^\\$<")
      list(APPEND interface "${directory}")
    elseif(directory)
      list(APPEND interface "$<BUILD_INTERFACE:${directory}>")
    endif()
  endforeach()
  list(APPEND interface "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>"
       "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${interface}")
endfunction()

foreach(library IN LISTS SIRO_INSTALLED_LIBRARIES)
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" AND NOT WIN32)
    # Each library finds the others beside itself, wherever the tree is.
    set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION}
                          SOVERSION ${SIRO_SOVERSION} INSTALL_RPATH "$ORIGIN")
  endif()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    siro_install_interface(${library})
  endif()
  # A static library hands its private links on to its users; our warning flags are not theirs.
  get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
  if(links)
    list(REMOVE_ITEM links "$<LINK_ONLY:siro_warnings>")
    set_target_properties(${library} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
  endif()
endforeach()
# The objects that make libsiro, which the tests link directly, include siro.h too.
target_include_directories(siro_objects PUBLIC ${PROJECT_BINARY_DIR}/include)

# The static libraries: the same objects as the shared ones, archived. Each brings the libraries
# it stands on, so that siro::siro_static (or pkg-config --static) links a program alone.
set(SIRO_STATIC_LIBRARIES "")
if(NOT WIN32)
  set(_static_objects_siro siro_objects)
  foreach(library IN LISTS SIRO_INSTALLED_LIBRARIES)
    set(objects ${library})
    if(DEFINED _static_objects_${library})
      set(objects ${_static_objects_${library}})
    endif()
    add_library(${library}_static STATIC $<TARGET_OBJECTS:${objects}>)
    set_target_properties(${library}_static PROPERTIES OUTPUT_NAME ${library})
    get_target_property(includes ${library} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${library}_static PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}")
    target_link_libraries(${library}_static INTERFACE Threads::Threads)
    list(APPEND SIRO_STATIC_LIBRARIES ${library}_static)
  endforeach()
  target_link_libraries(siro_static INTERFACE sirolo_static siroplatform_static)
  if(TARGET siro_emulator_static)
    target_link_libraries(sirolo_static INTERFACE siro_emulator_static)
  endif()
endif()

set(SIRO_LIBRARY_DESTINATIONS
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
            NAMELINK_COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # libsiro's users call the driver's functions too (SiroloMapDevice, SiroloErrorText), and
  # perhaps the host services', so its link name is a linker script that brings both libraries
  # where they are used: "-lsiro" alone links such a program.
  set(SIRO_LINK_SCRIPT ${PROJECT_BINARY_DIR}/install/libsiro.so)
  file(WRITE ${SIRO_LINK_SCRIPT}
       "/* GNU ld script: libsiro, and the port driver and host services that it stands on, each\n"
       "   linked only where the program calls it. */\n"
       "INPUT(libsiro.so.${SIRO_SOVERSION} AS_NEEDED(libsirolo.so.${SIRO_SOVERSION} "
       "libsiroplatform.so.${SIRO_SOVERSION}))\n")
  install(TARGETS siro EXPORT siroTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
  install(FILES ${SIRO_LINK_SCRIPT} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  set(_libraries ${SIRO_INSTALLED_LIBRARIES})
  list(REMOVE_ITEM _libraries siro)
  install(TARGETS ${_libraries} EXPORT siroTargets ${SIRO_LIBRARY_DESTINATIONS})
else()
  install(TARGETS ${SIRO_INSTALLED_LIBRARIES} EXPORT siroTargets ${SIRO_LIBRARY_DESTINATIONS})
endif()
if(SIRO_STATIC_LIBRARIES)
  install(TARGETS ${SIRO_STATIC_LIBRARIES} EXPORT siroTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/siro.h ${PROJECT_SOURCE_DIR}/include/siro_records.h
              ${PROJECT_SOURCE_DIR}/include/sirolo.h
              ${PROJECT_SOURCE_DIR}/include/siro_platform.h
              ${PROJECT_SOURCE_DIR}/include/siro_emulator.h
              ${PROJECT_SOURCE_DIR}/include/siro.hpp
              ${PROJECT_BINARY_DIR}/include/siro_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(WIN32)
  # The DLLs' exports, so that another toolchain can make its own import library.
  install(FILES ${PROJECT_SOURCE_DIR}/include/siro.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/driver/sirolo.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RENAME sirolo32.def COMPONENT Development)
endif()

# ---- The tools ----------------------------------------------------------------------------
# Every tool the build makes, whatever the host: a tool that comes to a host later is installed
# there without another word.
set(SIRO_INSTALLED_TOOLS "")
foreach(tool siro-cli siro-modemd xmodem-send xmodem-recv)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
    list(APPEND SIRO_INSTALLED_TOOLS ${tool})
  endif()
endforeach()

# Man pages, made from the tools' own --help by running them (tools/manpages.sh), and siro's
# bash completion, which asks the installed siro for its commands and options.
if(SIRO_INSTALLED_TOOLS AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(SIRO_MAN_DIR ${PROJECT_BINARY_DIR}/man)
  set(man_args "")
  foreach(tool IN LISTS SIRO_INSTALLED_TOOLS)
    list(APPEND man_args $<TARGET_FILE:${tool}>)
  endforeach()
  add_custom_command(OUTPUT ${SIRO_MAN_DIR}/made
                     COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                             bash ${PROJECT_SOURCE_DIR}/tools/manpages.sh ${PROJECT_VERSION}
                             ${SIRO_MAN_DIR} ${man_args}
                     COMMAND ${CMAKE_COMMAND} -E touch ${SIRO_MAN_DIR}/made
                     DEPENDS ${SIRO_INSTALLED_TOOLS} ${PROJECT_SOURCE_DIR}/tools/manpages.sh
                     COMMENT "Man pages from the tools' --help" VERBATIM)
  add_custom_target(siro-manpages ALL DEPENDS ${SIRO_MAN_DIR}/made)
  install(DIRECTORY ${SIRO_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools
          FILES_MATCHING PATTERN "*.1")
  if(TARGET siro-cli)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/bash-completion/siro
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            COMPONENT Tools)
  endif()
endif()

# ---- CMake package ------------------------------------------------------------------------
install(EXPORT siroTargets NAMESPACE siro:: DESTINATION ${SIRO_INSTALL_CMAKEDIR}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/siroConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install/siroConfig.cmake
                              INSTALL_DESTINATION ${SIRO_INSTALL_CMAKEDIR})
# The rule of the SOVERSION above: the same MAJOR, and at least the MINOR asked for.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/siroConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/siroConfig.cmake
              ${PROJECT_BINARY_DIR}/install/siroConfigVersion.cmake
        DESTINATION ${SIRO_INSTALL_CMAKEDIR} COMPONENT Development)

# ---- pkg-config ---------------------------------------------------------------------------
# The prefix is found from where the .pc file lies, so that the tree can move.
if(NOT WIN32)
  file(RELATIVE_PATH SIRO_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${SIRO_INSTALL_PKGCONFIGDIR}
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" SIRO_PC_TO_PREFIX "${SIRO_PC_TO_PREFIX}")
  foreach(pc siro sirolo)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/install/${pc}.pc
                   @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/install/${pc}.pc DESTINATION ${SIRO_INSTALL_PKGCONFIGDIR}
            COMPONENT Development)
  endforeach()
endif()
