# Compile cost. Every translation unit of the project parses the same standard library, Abseil
# status and strings, glog and nlohmann JSON before a line of its own: that set is compiled once per
# build folder into a precompiled header and reused by every target (REUSE_FROM). A precompiled
# header only serves a compile with the same code-generation flags, so there are three: libraries
# (position-independent code), programs (position-independent executables: examples, tools and
# benchmarks) and tests (which add GoogleTest and GoogleMock and are compiled with the test flags
# below). A header that does not match is refused with an error (Clang; GCC would report it with
# -Winvalid-pch and fall back to the plain headers), so a target's flags must be its host's.
set(VELKARA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <variant> <vector>
  "absl/base/thread_annotations.h" "absl/status/status.h" "absl/status/statusor.h"
  "absl/strings/str_cat.h" "absl/time/time.h" "glog/logging.h" "nlohmann/json.hpp")
set(VELKARA_TEST_PCH_HEADERS ${VELKARA_PCH_HEADERS} "gmock/gmock.h" "gtest/gtest.h")
# C++ only: a C source of a target (there are a few) is compiled without them.
list(TRANSFORM VELKARA_PCH_HEADERS PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
list(TRANSFORM VELKARA_PCH_HEADERS APPEND ">")
list(TRANSFORM VELKARA_TEST_PCH_HEADERS PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
list(TRANSFORM VELKARA_TEST_PCH_HEADERS APPEND ">")
option(VELKARA_USE_PCH "Compile with precompiled headers." ON)

# The presets compile with line tables only (-g1: file, line and function of every frame, what a
# failure or sanitizer report prints): against full debug information that saves 40 % of the compile
# time and three quarters of the object size, most of every link. A build for a debugger sets its
# own flags.
# Test code is also compiled with less optimisation: what a test checks does not depend on how its
# own code is compiled, and the library code it tests keeps the build's flags. Under
# ThreadSanitizer the test code stays lightly optimised, as its threads run many times slower there.
if(VELKARA_SANITIZER STREQUAL "thread")
  set(VELKARA_TEST_COMPILE_OPTIONS -O1 -g1)
elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VELKARA_TEST_COMPILE_OPTIONS -O0 -g1)
else()
  set(VELKARA_TEST_COMPILE_OPTIONS)
endif()
# Test executables are the bulk of a build folder's size (a third of it relocations, most of the
# rest debug information): they are linked position-dependent, which resolves the relocations at
# link time, and their debug sections are stored compressed (debuggers and sanitizer reports read
# them as they are). ThreadSanitizer keeps position-independent executables.
set(VELKARA_TEST_LINK_OPTIONS -Wl,--compress-debug-sections=zlib)
if(NOT VELKARA_SANITIZER STREQUAL "thread")
  list(APPEND VELKARA_TEST_LINK_OPTIONS -no-pie)
endif()

# The hosts of the three precompiled headers: a library, a program and a test, each of one empty
# source file. Every other target reuses theirs.
function(_velkara_pch_hosts)
  if(NOT VELKARA_USE_PCH OR TARGET velkara_pch)
    return()
  endif()
  # No compile definitions on the hosts: a macro defined for a header's compile and missing in a
  # target's makes GCC refuse the header.
  # Clang writes the times of the headers into a precompiled header and refuses it once they
  # differ: a header taken from the compiler cache into a fresh build folder would always differ.
  set(pch_options -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND pch_options "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  set(host_source "${PROJECT_SOURCE_DIR}/cmake/pch_host.cc")
  set(host_main_source "${PROJECT_SOURCE_DIR}/cmake/pch_host_main.cc")
  add_library(velkara_pch OBJECT "${host_source}")
  target_compile_options(velkara_pch PRIVATE ${pch_options})
  target_precompile_headers(velkara_pch PRIVATE
                            ${VELKARA_PCH_HEADERS})
  target_link_libraries(velkara_pch PRIVATE absl::status absl::statusor absl::strings absl::time
                        glog::glog nlohmann_json::nlohmann_json)
  add_executable(velkara_program_pch "${host_main_source}")
  target_compile_options(velkara_program_pch PRIVATE ${pch_options})
  target_precompile_headers(velkara_program_pch PRIVATE
                            ${VELKARA_PCH_HEADERS})
  target_link_libraries(velkara_program_pch PRIVATE absl::status absl::statusor absl::strings
                        absl::time glog::glog nlohmann_json::nlohmann_json)
  if(VELKARA_BUILD_TESTS)
    add_executable(velkara_test_pch "${host_main_source}")
    target_compile_options(velkara_test_pch PRIVATE ${VELKARA_TEST_COMPILE_OPTIONS} ${pch_options})
    target_precompile_headers(velkara_test_pch PRIVATE
                              ${VELKARA_TEST_PCH_HEADERS})
    target_link_libraries(velkara_test_pch PRIVATE absl::status absl::statusor absl::strings
                          absl::time glog::glog nlohmann_json::nlohmann_json GTest::gmock)
  endif()
endfunction()

# velkara_use_pch(target LIBRARY|PROGRAM|TEST)
# Compiles `target` with the precompiled header of its kind.
function(velkara_use_pch target kind)
  if(NOT VELKARA_USE_PCH)
    return()
  endif()
  _velkara_pch_hosts()
  if(kind STREQUAL "LIBRARY")
    set(host velkara_pch)
  elseif(kind STREQUAL "PROGRAM")
    set(host velkara_program_pch)
  elseif(kind STREQUAL "TEST")
    set(host velkara_test_pch)
  else()
    message(FATAL_ERROR "velkara_use_pch: unknown kind '${kind}'")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  # The hosts' compile definitions and flags are part of the header (the compiler refuses it
  # without them):
  # glog's definitions, and -pthread (which defines _REENTRANT), which protobuf and RE2 bring to
  # some targets and not to others.
  target_link_libraries(${target} PRIVATE glog::glog)
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
endfunction()

# velkara_add_library(NAME name [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [NO_PCH])
# One internal static library of the project, its headers included from the repository root as
# "library/x/y.h". Without SOURCES the library is header-only (an interface target). Its sources
# use the shared precompiled header unless NO_PCH is given (for code whose headers clash with it).
function(velkara_add_library)
  cmake_parse_arguments(ARG "NO_PCH" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(NOT ARG_NO_PCH)
      velkara_use_pch(${ARG_NAME} LIBRARY)
    endif()
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# velkara_add_program(NAME name SOURCES ... [DEPS ...])
# A program of the project (an example host or a tool), with the programs' precompiled header.
function(velkara_add_program)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  velkara_use_pch(${ARG_NAME} PROGRAM)
endfunction()

# velkara_add_test(NAME name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [ENVIRONMENT ...])
# One GoogleTest executable per test area, registered with CTest as one test. Label "tsan" marks the
# tests that the ThreadSanitizer pass also runs: give it only to tests that start threads or share
# objects between threads (the pass builds and runs nothing else).
function(velkara_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT VELKARA_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} velkara_testing velkara_test_main GTest::gmock)
  target_compile_options(${ARG_NAME} PRIVATE ${VELKARA_TEST_COMPILE_OPTIONS})
  target_link_options(${ARG_NAME} PRIVATE ${VELKARA_TEST_LINK_OPTIONS})
  velkara_use_pch(${ARG_NAME} TEST)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "GGML_NO_BACKTRACE=1;VELKARA_DEPS_PREFIX=${VELKARA_DEPS_PREFIX};${ARG_ENVIRONMENT}")
endfunction()

# velkara_add_benchmark(NAME name SOURCES ... [DEPS ...])
function(velkara_add_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VELKARA_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  velkara_use_pch(${ARG_NAME} PROGRAM)
endfunction()

# velkara_add_proto_library(NAME target ROOT dir PROTOS rel/a.proto ... [IMPORT_DIRS ...] [GRPC]
#                           [DEPS ...])
# Generates C++ (and, with GRPC, service stubs) from .proto files at build time into the build tree and
# builds them as a static library. PROTOS are relative to ROOT, which is also the first import path;
# generated headers are included as "rel/a.pb.h".
function(velkara_add_proto_library)
  cmake_parse_arguments(ARG "GRPC" "NAME;ROOT" "PROTOS;IMPORT_DIRS;DEPS" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_gen")
  file(MAKE_DIRECTORY "${out_dir}")
  set(import_args -I "${ARG_ROOT}")
  foreach(dir ${ARG_IMPORT_DIRS})
    list(APPEND import_args -I "${dir}")
  endforeach()
  list(APPEND import_args -I "${Protobuf_INCLUDE_DIR}")
  set(sources)
  set(generated)
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(outputs "${out_dir}/${stem}.pb.cc" "${out_dir}/${stem}.pb.h")
    set(plugin_args)
    # The stubs of a file that declares no service hold nothing but gRPC's headers: they are
    # generated (something may include them) but not compiled.
    set(compiled_stubs)
    if(ARG_GRPC)
      list(APPEND outputs "${out_dir}/${stem}.grpc.pb.cc" "${out_dir}/${stem}.grpc.pb.h")
      set(plugin_args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${VELKARA_GRPC_CPP_PLUGIN})
      file(STRINGS "${ARG_ROOT}/${proto}" services REGEX "^[ \t]*service[ \t]")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_ROOT}/${proto}")
      if(services)
        set(compiled_stubs "${out_dir}/${stem}.grpc.pb.cc")
      endif()
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${VELKARA_PROTOC} ${import_args} --cpp_out=${out_dir} ${plugin_args} "${proto}"
      WORKING_DIRECTORY "${ARG_ROOT}"
      DEPENDS "${ARG_ROOT}/${proto}" ${VELKARA_PROTOC}
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources "${out_dir}/${stem}.pb.cc" ${compiled_stubs})
    list(APPEND generated ${outputs})
  endforeach()
  if(VELKARA_UNITY_BUILD)
    _velkara_proto_batches(sources "${ARG_NAME}" "${out_dir}" ${sources})
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  # Every generated file (headers and uncompiled stubs too) is made before the library's sources.
  add_custom_target(${ARG_NAME}_generated DEPENDS ${generated})
  add_dependencies(${ARG_NAME} ${ARG_NAME}_generated)
  target_include_directories(${ARG_NAME} SYSTEM PUBLIC "${out_dir}")
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${ARG_NAME} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is not ours to keep warning-clean; it is batched by _velkara_proto_batches, not
  # by CMake's unity build, which cannot keep its same-named file-scope tables apart.
  target_compile_options(${ARG_NAME} PRIVATE -w)
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD OFF)
endfunction()

# _velkara_proto_batches(out_var name out_dir source ...)
# Writes batch files that each include up to CMAKE_UNITY_BUILD_BATCH_SIZE generated sources and sets
# out_var to them. Every generated .pb.cc defines the arrays `schemas` and `file_default_instances`
# at file scope: each include sees them under a name of its own. protobuf's headers come first,
# untouched by those names (DescriptorTable has a member called `schemas`).
function(_velkara_proto_batches out_var name out_dir)
  set(batches)
  set(content)
  set(count 0)
  set(index 0)
  set(prologue "// Generated: a batch of ${name}'s generated sources.\n")
  foreach(header io/coded_stream.h extension_set.h wire_format_lite.h descriptor.h
                 generated_message_reflection.h reflection_ops.h wire_format.h)
    string(APPEND prologue "#include <google/protobuf/${header}>\n")
  endforeach()
  foreach(source ${ARGN} "")
    if(source)
      math(EXPR index "${index} + 1")
      string(APPEND content "#define schemas schemas_${index}\n"
             "#define file_default_instances file_default_instances_${index}\n"
             "#include \"${source}\"\n#undef schemas\n#undef file_default_instances\n")
      math(EXPR count "${count} + 1")
    endif()
    if(count GREATER 0 AND (count EQUAL CMAKE_UNITY_BUILD_BATCH_SIZE OR NOT source))
      list(LENGTH batches batch)
      set(batch_file "${out_dir}/batch_${batch}.cc")
      file(GENERATE OUTPUT "${batch_file}" CONTENT "${prologue}${content}")
      set_source_files_properties("${batch_file}" PROPERTIES GENERATED ON)
      list(APPEND batches "${batch_file}")
      set(content)
      set(count 0)
    endif()
  endforeach()
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# velkara_add_test_fixtures(NAME target SCRIPT script.py OUTPUT_DIR dir OUTPUT first_file)
# Writes test fixtures at build time: runs SCRIPT with Debian's interpreter (which has python3-onnx
# and python3-numpy) and OUTPUT_DIR as its argument. OUTPUT, one file the script writes, tells the
# build when to run it again.
function(velkara_add_test_fixtures)
  cmake_parse_arguments(ARG "" "NAME;SCRIPT;OUTPUT_DIR;OUTPUT" "" ${ARGN})
  add_custom_command(
    OUTPUT "${ARG_OUTPUT_DIR}/${ARG_OUTPUT}"
    COMMAND /usr/bin/python3 "${ARG_SCRIPT}" "${ARG_OUTPUT_DIR}"
    DEPENDS "${ARG_SCRIPT}"
    COMMENT "Writing ${ARG_NAME}"
    VERBATIM)
  add_custom_target(${ARG_NAME} DEPENDS "${ARG_OUTPUT_DIR}/${ARG_OUTPUT}")
endfunction()

# velkara_link_espeak_data()
# Links Debian's eSpeak NG data into the current binary folder as "espeak_ng_data", where the
# phonemiser looks for it: next to the program that loads it.
function(velkara_link_espeak_data)
  file(CREATE_LINK /usr/lib/x86_64-linux-gnu/espeak-ng-data
       "${CMAKE_CURRENT_BINARY_DIR}/espeak_ng_data" SYMBOLIC)
endfunction()

# velkara_add_fuzz_test(NAME name SOURCES ... CORPUS dir [DEPS ...] [SECONDS n] [MAX_LEN bytes])
# A fuzz target (a source defining LLVMFuzzerTestOneInput) linked with the project's driver and
# registered with CTest: it runs the committed seed corpus, then seeded random mutations for SECONDS
# (default 10), in every pass; the sanitizer passes are what make it worth running.
function(velkara_add_fuzz_test)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;SECONDS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT VELKARA_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 10)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} velkara_fuzz_main)
  target_link_options(${ARG_NAME} PRIVATE ${VELKARA_TEST_LINK_OPTIONS})
  velkara_use_pch(${ARG_NAME} PROGRAM)
  add_test(NAME ${ARG_NAME}
           COMMAND ${ARG_NAME} --seconds ${ARG_SECONDS} --max-len ${ARG_MAX_LEN} --seed 1
                   ${ARG_CORPUS}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR timeout "${ARG_SECONDS} * 6 + 60")
  set_tests_properties(${ARG_NAME} PROPERTIES
    TIMEOUT ${timeout}
    LABELS "unit;fuzz"
    ENVIRONMENT "GGML_NO_BACKTRACE=1;VELKARA_DEPS_PREFIX=${VELKARA_DEPS_PREFIX}")
endfunction()

# velkara_make_icu_data_dir()
# Makes the "icu_data" folder in the current binary folder, where the document chunker points ICU
# before its first use: next to the program or library that loads it. Debian's ICU has its data
# built in, so the folder may stay empty; it only has to exist.
function(velkara_make_icu_data_dir)
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/icu_data")
endfunction()
