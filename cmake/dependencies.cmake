# Finds every dependency. Debian packages come from the system; llama.cpp, whisper.cpp, ONNX Runtime,
# minja and the OTLP/googleapis protos come from the prefix that scripts/setup.sh fills.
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

# minja's values, contexts and tree nodes (the prompt compiler parses templates itself), with a
# small patch applied to a copy in the build tree: the members of its syntax tree, values and
# contexts become public (the prompt compiler builds and rewrites the tree), and an error carries
# the location of its innermost node only (error texts stay bounded).
set(_minja_source "${VELKARA_DEPS_PREFIX}/include/minja/minja.hpp")
set(_minja_patched_dir "${CMAKE_BINARY_DIR}/deps/minja")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_minja_source}")
file(READ "${_minja_source}" _minja)
function(velkara_minja_patch from to)
  string(FIND "${_minja}" "${from}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "minja.hpp differs from the pinned source: cannot patch \"${from}\"")
  endif()
  string(REPLACE "${from}" "${to}" _patched "${_minja}")
  set(_minja "${_patched}" PARENT_SCOPE)
endfunction()
foreach(_class SequenceNode TextNode ExpressionNode IfNode ForNode MacroNode FilterNode SetNode
               SetTemplateNode)
  velkara_minja_patch("class ${_class} : public TemplateNode {\n" "class ${_class} : public TemplateNode {\npublic:\n")
endforeach()
foreach(_class VariableExpr IfExpr LiteralExpr ArrayExpr DictExpr SubscriptExpr UnaryOpExpr
               BinaryOpExpr MethodCallExpr CallExpr FilterExpr)
  velkara_minja_patch("class ${_class} : public Expression {\n" "class ${_class} : public Expression {\npublic:\n")
endforeach()
velkara_minja_patch("IsNot };\nprivate:\n" "IsNot };\npublic:\n")
velkara_minja_patch("private:\n  using ObjectType = nlohmann::ordered_map<json, Value>;"
                    "public:\n  using ObjectType = nlohmann::ordered_map<json, Value>;")
velkara_minja_patch("class Context : public std::enable_shared_from_this<Context> {\n  protected:"
                    "class Context : public std::enable_shared_from_this<Context> {\n  public:")
velkara_minja_patch("if (location.source) out << error_location_suffix"
                    "if (location.source && !has_error_location(e.what())) out << error_location_suffix")
velkara_minja_patch("if (location_.source) err << error_location_suffix"
                    "if (location_.source && !has_error_location(e.what())) err << error_location_suffix")
velkara_minja_patch("static std::string error_location_suffix(const std::string & source, size_t pos) {"
                    "static bool has_error_location(const char * what) {\n  return std::strstr(what, \" at row \") != nullptr;\n}\n\nstatic std::string error_location_suffix(const std::string & source, size_t pos) {")
velkara_minja_patch("#include <cmath>\n" "#include <cmath>\n#include <cstring>\n")
file(WRITE "${_minja_patched_dir}/minja.hpp.new" "${_minja}")
file(COPY_FILE "${_minja_patched_dir}/minja.hpp.new" "${_minja_patched_dir}/minja.hpp" ONLY_IF_DIFFERENT)
add_library(velkara_dep_minja INTERFACE IMPORTED GLOBAL)
set_target_properties(velkara_dep_minja PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_minja_patched_dir}"
  INTERFACE_LINK_LIBRARIES nlohmann_json::nlohmann_json)

set(VELKARA_OTLP_PROTO_DIR "${VELKARA_DEPS_PREFIX}/share/opentelemetry-proto")
set(VELKARA_GOOGLEAPIS_PROTO_DIR "${VELKARA_DEPS_PREFIX}/share/googleapis-proto")
set(VELKARA_OTLP_RECEIVER_DIR "${VELKARA_DEPS_PREFIX}/share/mockotlpserver")
set(VELKARA_MODELS_DIR "${VELKARA_DEPS_PREFIX}/share/models")
foreach(dir VELKARA_OTLP_PROTO_DIR VELKARA_GOOGLEAPIS_PROTO_DIR VELKARA_MODELS_DIR)
  if(NOT IS_DIRECTORY "${${dir}}")
    message(FATAL_ERROR "${${dir}} is missing: run scripts/setup.sh first.")
  endif()
endforeach()
