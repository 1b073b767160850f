# CORRIVAN_SANITIZE=address,undefined (or thread): every program and test built with
# those sanitizers (GCC's). Each program carries its run-time options and the
# suppressions of tests/support/sanitizers.supp, so it behaves the same under ctest,
# started by a test or started by the application. The engine and the application
# write their reports under Testing/sanitizer-reports/ (their standard error is a
# log no one reads); a test program writes its own to standard error. The suite's
# last step fails when any process left a report there.
#
# Under thread, only the window-less test programs of the threaded parts are built:
# GTK and GLib are not instrumented, so a window under ThreadSanitizer reports the
# toolkit's own synchronisation as races.
set(CORRIVAN_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")

set(CV_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/Testing/sanitizer-reports)
# The test folders whose programs run under ThreadSanitizer: the engine client (event
# stream, worker calls, WebSocket), the engine (HTTP server, event hub, console bridge,
# each through the engine process it starts) and the console thread.
set(CV_THREAD_TEST_DIRS engine/client daemon daemon/vm vnc)

if(CORRIVAN_SANITIZE)
  if(CORRIVAN_FUZZ)
    message(FATAL_ERROR "CORRIVAN_SANITIZE and CORRIVAN_FUZZ are separate builds")
  endif()
  add_compile_options(-fsanitize=${CORRIVAN_SANITIZE} -fno-omit-frame-pointer)
  # The instrumentation hides from GCC's flow analysis where a value is set, so it
  # warns of uninitialised values that the plain build shows are not (in Beast's parser).
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${CORRIVAN_SANITIZE})
  if(CORRIVAN_SANITIZE MATCHES "thread")
    # Asio fences around each handler it runs; ThreadSanitizer does not model fences
    # and GCC says so at each one. Asio's own locks order what its threads share.
    add_compile_options(-Wno-tsan)
  endif()
  if(CORRIVAN_SANITIZE MATCHES "undefined")
    # Undefined behaviour ends the program like any other finding, so no test passes over it.
    add_compile_options(-fno-sanitize-recover=undefined)
    # The dynamic type check reads an object's vtable through a pipe it opens for the
    # purpose; out of descriptors (a test makes the engine run out) the pipe fails, and
    # every object then reads as having no valid type. Every other check stays.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()

  # One suppressions file, split by tool: each runtime refuses the others' entry types.
  set(supp_file ${CMAKE_SOURCE_DIR}/tests/support/sanitizers.supp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${supp_file})
  file(STRINGS ${supp_file} supp_lines)
  set(CV_LSAN_SUPPRESSIONS "")
  set(CV_TSAN_SUPPRESSIONS "")
  set(ubsan_suppressions "")
  foreach(line IN LISTS supp_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    elseif(line MATCHES "^leak:")
      string(APPEND CV_LSAN_SUPPRESSIONS "${line}\n")
    elseif(line MATCHES "^(race|race_top|thread|mutex|signal|deadlock|called_from_lib):")
      string(APPEND CV_TSAN_SUPPRESSIONS "${line}\n")
    else()
      string(APPEND ubsan_suppressions "${line}\n")
    endif()
  endforeach()
  # UBSan reads its file when it first checks a finding, which may be when the
  # program has run out of descriptors (a test makes the engine do so): with nothing
  # to suppress, it is given none to read.
  set(CV_UBSAN_SUPPRESSIONS_OPTION "")
  if(ubsan_suppressions)
    set(ubsan_file ${CMAKE_BINARY_DIR}/generated/ubsan.supp)
    file(WRITE ${ubsan_file} "${ubsan_suppressions}")
    set(CV_UBSAN_SUPPRESSIONS_OPTION ":suppressions=${ubsan_file}")
  endif()

  configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp @ONLY)
  # Four variants: logged (the engine, the application) or printed, and with leak
  # checking or without (programs of the toolkit, see sanitizer_defaults.cpp.in).
  foreach(logged "" _logged)
    foreach(toolkit "" _toolkit)
      set(lib cv_sanitizer_defaults${logged}${toolkit})
      add_library(${lib} OBJECT ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp)
      set_target_properties(${lib} PROPERTIES UNITY_BUILD OFF)
      if(logged)
        target_compile_definitions(${lib} PRIVATE CV_SANITIZER_LOG="${CV_SANITIZER_REPORTS}/report")
      endif()
      if(toolkit)
        target_compile_definitions(${lib} PRIVATE CV_SANITIZER_TOOLKIT)
      endif()
    endforeach()
  endforeach()
endif()

# Links the run-time defaults into every program of the build: the engine (the
# shipped one and the tests' one) and the application log their reports, the rest
# print them; programs of the toolkit do not check for leaks. Under thread, only the engines and the test programs are built by default.
function(cv_sanitize_programs)
  if(NOT CORRIVAN_SANITIZE)
    return()
  endif()
  if(CORRIVAN_SANITIZE MATCHES "thread")
    foreach(target corrivan cv_pages cv_ui cv_icons)
      if(TARGET ${target})
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  foreach(dir tests bench)
    string(TOUPPER ${dir} option)
    if(CORRIVAN_${option})
      list(APPEND dirs ${CMAKE_SOURCE_DIR}/${dir})
    endif()
  endforeach()
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      set(variant cv_sanitizer_defaults)
      if(target MATCHES "^corrivan(-engine|-engine-test)?$")
        string(APPEND variant _logged)
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(target STREQUAL "corrivan" OR "corrivan_app" IN_LIST libs OR "cv_ui" IN_LIST libs)
        string(APPEND variant _toolkit)
      endif()
      target_link_libraries(${target} PRIVATE ${variant})
    endforeach()
  endforeach()
endfunction()
