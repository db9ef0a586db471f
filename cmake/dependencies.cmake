# Finds every dependency. Debian packages come from the system; llama.cpp, whisper.cpp, ONNX Runtime
# and the OTLP/googleapis protos come from the prefix that scripts/setup.sh fills.
list(PREPEND CMAKE_PREFIX_PATH "${VELKARA_DEPS_PREFIX}")
set(CMAKE_BUILD_RPATH "${VELKARA_DEPS_PREFIX}/lib")
set(CMAKE_INSTALL_RPATH "${VELKARA_DEPS_PREFIX}/lib")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(glog CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(fmt CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ESPEAK_NG REQUIRED IMPORTED_TARGET espeak-ng)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
if(VELKARA_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(VELKARA_BUILD_BENCHMARKS)
  find_package(benchmark CONFIG REQUIRED)
endif()

find_program(VELKARA_PROTOC protoc REQUIRED)
find_program(VELKARA_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# llama.cpp, ggml and llama.cpp's `common` helper library (its headers are copied by the set-up).
find_package(ggml CONFIG REQUIRED PATHS "${VELKARA_DEPS_PREFIX}" NO_DEFAULT_PATH)
find_package(llama CONFIG REQUIRED PATHS "${VELKARA_DEPS_PREFIX}" NO_DEFAULT_PATH)
find_library(VELKARA_LLAMA_COMMON_LIB NAMES llama-common common PATHS "${VELKARA_DEPS_PREFIX}/lib"
             NO_DEFAULT_PATH REQUIRED)
add_library(velkara_dep_llama_common SHARED IMPORTED GLOBAL)
set_target_properties(velkara_dep_llama_common PROPERTIES
  IMPORTED_LOCATION "${VELKARA_LLAMA_COMMON_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${VELKARA_DEPS_PREFIX}/include/llama-common"
  INTERFACE_LINK_LIBRARIES llama)

find_package(whisper CONFIG REQUIRED PATHS "${VELKARA_DEPS_PREFIX}" NO_DEFAULT_PATH)

find_library(VELKARA_ONNXRUNTIME_LIB onnxruntime PATHS "${VELKARA_DEPS_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(velkara_dep_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(velkara_dep_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VELKARA_ONNXRUNTIME_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${VELKARA_DEPS_PREFIX}/include/onnxruntime")

set(VELKARA_OTLP_PROTO_DIR "${VELKARA_DEPS_PREFIX}/share/opentelemetry-proto")
set(VELKARA_GOOGLEAPIS_PROTO_DIR "${VELKARA_DEPS_PREFIX}/share/googleapis-proto")
set(VELKARA_OTLP_RECEIVER_DIR "${VELKARA_DEPS_PREFIX}/share/mockotlpserver")
set(VELKARA_MODELS_DIR "${VELKARA_DEPS_PREFIX}/share/models")
foreach(dir VELKARA_OTLP_PROTO_DIR VELKARA_GOOGLEAPIS_PROTO_DIR VELKARA_MODELS_DIR)
  if(NOT IS_DIRECTORY "${${dir}}")
    message(FATAL_ERROR "${${dir}} is missing: run scripts/setup.sh first.")
  endif()
endforeach()
