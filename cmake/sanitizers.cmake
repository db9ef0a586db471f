# Sanitizer builds. 'address' combines AddressSanitizer and UndefinedBehaviorSanitizer and makes every
# report fatal; 'thread' is ThreadSanitizer.
if(VELKARA_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  set(velkara_runtime asan)
elseif(VELKARA_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(velkara_runtime tsan)
elseif(NOT VELKARA_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown VELKARA_SANITIZER '${VELKARA_SANITIZER}'.")
endif()

# Where the sanitizer's runtime lives, which decides how a host that is not instrumented (the Python
# interpreter) gets it:
# - VELKARA_SANITIZER_RUNTIME: a shared runtime that every program of the build loads and such a
#   host preloads (GCC's only form; Clang's for AddressSanitizer);
# - VELKARA_SANITIZER_IN_PROGRAM: each program carries the runtime and the shared library leaves its
#   symbols to the program; such a host runs in an interpreter built with the runtime (Clang's for
#   ThreadSanitizer: Clang 14's shared ThreadSanitizer runtime ends every process at start-up on
#   Debian 12).
set(VELKARA_SANITIZER_RUNTIME "")
set(VELKARA_SANITIZER_IN_PROGRAM OFF)
if(NOT VELKARA_SANITIZER STREQUAL "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND velkara_runtime STREQUAL "tsan")
    set(VELKARA_SANITIZER_IN_PROGRAM ON)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang links its runtime into each program and leaves it out of shared libraries: the shared
    # runtime serves programs and the library alike, one runtime per process.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "-Wl,-rpath,${runtime_dir}")
    set(VELKARA_SANITIZER_RUNTIME
        "${runtime_dir}/libclang_rt.${velkara_runtime}-${CMAKE_SYSTEM_PROCESSOR}.so")
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${velkara_runtime}.so
                    OUTPUT_VARIABLE VELKARA_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
