# cv_area_library(NAME DIR...): a static library of every .cpp under the given
# source folders. Each area is its own library so one area's build breakage does
# not stop the others; `corrivan_app` gathers them all.
function(cv_area_library name)
  set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# cv_test_dir(DIR LIBS...): one GoogleTest program for every .cpp in tests/DIR.
function(cv_test_dir dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "test_${dir}")
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The code under test comes optimised from the libraries; the tests' own code
  # (assertions, the engine fixture's Beast clients) compiles much faster unoptimised.
  target_compile_options(${name} PRIVATE -O0)
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
  target_link_libraries(${name} PRIVATE ${ARGN} cv_test_clients GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CORRIVAN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    CORRIVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Programs named in CV_SERIAL_TEST_DIRS run with no other test beside them. Those in
  # CV_LONG_TEST_DIRS start first: without timings from an earlier run (a fresh build)
  # ctest goes in order, and their minutes-long tests would end the run alone; their
  # own deadlines (up to ten minutes and one more for the exit) fit in their time-out.
  # Every test leaves its temporary roots to the clean-up step should it crash.
  set(timeout 300)
  # Machines the tests start run in software emulation whatever KVM this host has;
  # tests of the accelerator choice give the engine the KVM facts they need.
  set(properties FIXTURES_REQUIRED corrivan_test_roots ENVIRONMENT CORRIVAN_TEST_KVM=absent)
  if(dir IN_LIST CV_SERIAL_TEST_DIRS)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(dir IN_LIST CV_LONG_TEST_DIRS)
    list(APPEND properties COST 100)
    set(timeout 900)
  endif()
  list(APPEND properties TIMEOUT ${timeout})
  # A program that opens windows gets an X display no other test uses meanwhile
  # (tests/support/own_display.sh): focus and frames are then its own. Programs named
  # in CV_ATSPI_TEST_DIRS read their window over AT-SPI, on a session and accessibility
  # bus of their own as well (tests/support/own_accessibility_bus.sh).
  if("corrivan_app" IN_LIST ARGN OR "cv_ui" IN_LIST ARGN)
    set(runner own_display.sh)
    if(dir IN_LIST CV_ATSPI_TEST_DIRS)
      set(runner own_accessibility_bus.sh)
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/${runner})
    # Keys pressed as a user does, through XTest (tests/support/keyboard.hpp).
    target_link_libraries(${name} PRIVATE X11::X11 X11::Xtst)
    list(APPEND properties RESOURCE_GROUPS displays:1)
  endif()
  # Programs that may start an engine start the test engine.
  if("cv_daemon" IN_LIST ARGN AND TARGET corrivan-engine-test)
    add_dependencies(${name} corrivan-engine-test)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# cv_embed_data(TARGET DIR): compiles every file under DIR into TARGET, so the program
# needs no data files beside it; code reads them with cvd::embedded_data("sub/name.json")
# (core/embedded_data.hpp). A file added under DIR is picked up at the next configure.
function(cv_embed_data target dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT found)
  set(out ${CMAKE_BINARY_DIR}/generated/${target}_embedded_data.cpp)
  set(deps "")
  foreach(rel IN LISTS found)
    list(APPEND deps ${dir}/${rel})
  endforeach()
  string(REPLACE ";" "|" joined "${found}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${dir} "-DFILES=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding the files of ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# cv_stage_icons(TARGET FROM TO): a target that copies every file under FROM to the
# same place under TO, again whenever one of them changes.
function(cv_stage_icons target from to)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${from} ${from}/*)
  set(outputs "")
  foreach(rel IN LISTS found)
    add_custom_command(OUTPUT ${to}/${rel}
                       COMMAND ${CMAKE_COMMAND} -E copy ${from}/${rel} ${to}/${rel}
                       DEPENDS ${from}/${rel}
                       VERBATIM)
    list(APPEND outputs ${to}/${rel})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
