# What a Windows build adds (included by the top-level CMakeLists.txt when WIN32).
#
# - DLLs and programs land in one folder, where the loader looks first.
# - A DLL's exports are the module-definition file beside its exports list (include/siro.def,
#   driver/sirolo.def): names undecorated with --kill-at, the driver's operations by ordinal. Its
#   import library is made from the same file with dlltool -k, since ld's own would keep the
#   decorated names that --kill-at removes from the DLL.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_SHARED_LIBRARY_PREFIX "")

function(siro_export_def target list_file)
  get_filename_component(dir ${list_file} DIRECTORY)
  get_filename_component(stem ${list_file} NAME_WE)
  set(def ${dir}/${stem}.def)
  target_sources(${target} PRIVATE ${def})
  target_link_options(${target} PRIVATE LINKER:--kill-at)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_DLLTOOL} -k -d ${def} -D $<TARGET_FILE_NAME:${target}>
                             -l $<TARGET_LINKER_FILE:${target}>
                     VERBATIM)
endfunction()

# A GoogleTest program of the Windows build: each of its tests is a test of ctest, run through the
# emulator (wine), and found when ctest runs, since only the emulator can run the program to list
# them. Test names start with the program's, so that a program that listed nothing shows.
include(GoogleTest)
function(siro_windows_test name labels)
  set(properties TIMEOUT 300)
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()
