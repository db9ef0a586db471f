#ifndef VELKARA_BINDINGS_GRAPH_HOST_FOR_TESTING_H_
#define VELKARA_BINDINGS_GRAPH_HOST_FOR_TESTING_H_

// What the graph and bridge tests do as a host: C callbacks for custom nodes made from C++
// lambdas, texts in and out of data values, and an executor run read to its end.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gtest/gtest.h"

namespace velkara::bindings {

// A host node whose callback runs `body`; the record's custom node pointer is the HostNode.
struct HostNode {
  HostNode() = default;
  explicit HostNode(std::function<void()> plain) : body(std::move(plain)) {}

  std::function<void()> body;
  std::function<void(std::int32_t)> threaded_body;

  static void Call(void* self) { static_cast<HostNode*>(self)->body(); }
  static void CallThreaded(void* self, std::int32_t id) {
    static_cast<HostNode*>(self)->threaded_body(id);
  }
};

// A new custom node holder running `host` (which must outlive it).
inline void* PlainNode(const char* id, HostNode& host) {
  void* record = velkara_CustomNodeProcessExecutor_new(&host, &HostNode::Call);
  void* node =
      velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeProcessExecutor(
          id, record);
  velkara_CustomNodeProcessExecutor_delete(record);
  return node;
}

inline void* ThreadedNode(const char* id, HostNode& host) {
  void* record = velkara_CustomNodeThreadedProcessExecutor_new(&host, &HostNode::CallThreaded);
  void* node =
      velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeThreadedProcessExecutor(
          id, record);
  velkara_CustomNodeThreadedProcessExecutor_delete(record);
  return node;
}

// A new success box of a new text value.
inline void* TextBox(const std::string& text) {
  void* value = velkara_Text_new_std_string(text.c_str());
  void* box =
      velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
          value);
  velkara_Text_delete(value);
  return box;
}

// Sets a new text value as the output of the non-threaded node call running on this thread.
inline void ReplyText(const std::string& text) {
  void* box = TextBox(text);
  velkara_CustomNodeProcessExecutor_SetLastOutput(box);
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
}

// The text of a data value holder (its ToString), "<none>" for a holder holding no value.
inline std::string TextOf(void* holder) {
  if (TakeText(velkara_type_id(holder)) == "nullptr") return "<none>";
  return TakeText(velkara_BaseData_ToString(holder));
}

// The first input's text, "" without inputs; frees the vector.
inline std::string FirstText(void* inputs) {
  std::string text;
  if (velkara_vector_SharedPtr_BaseData_size(inputs) > 0) {
    void* first = velkara_vector_SharedPtr_BaseData_safe_get(inputs, 0);
    text = TextOf(first);
    velkara_BaseData_delete(first);
  }
  velkara_vector_SharedPtr_BaseData_delete(inputs);
  return text;
}

// "CODE: message" of a result box, or the text of its value; frees the box.
inline std::string Outcome(void* box) {
  std::string outcome;
  if (velkara_StatusOr_SharedPtr_BaseData_ok(box)) {
    void* value = velkara_StatusOr_SharedPtr_BaseData_value(box);
    outcome = TextOf(value);
    velkara_BaseData_delete(value);
  } else {
    outcome = TakeText(velkara_Status_ToString(velkara_StatusOr_SharedPtr_BaseData_status(box)));
  }
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
  return outcome;
}

// Stores `box` as the output of the non-threaded node call running on this thread.
inline void SetPlain(void* box) { velkara_CustomNodeProcessExecutor_SetLastOutput(box); }

// Runs `node` directly on this thread with one text input.
inline std::string Process(void* node, const std::string& input) {
  void* inputs = velkara_vector_SharedPtr_BaseData_new();
  void* value = velkara_Text_new_std_string(input.c_str());
  velkara_vector_SharedPtr_BaseData_push_back(inputs, value);
  velkara_Text_delete(value);
  std::string outcome = Outcome(velkara_CustomNodeWrapper_Process(node, inputs));
  velkara_vector_SharedPtr_BaseData_delete(inputs);
  return outcome;
}

// Every result of a result stream handle as text ("CODE: message" for an Error value); frees it.
inline std::vector<std::string> DrainResults(void* results) {
  std::vector<std::string> texts;
  while (velkara_InputStream_SharedPtr_BaseData_HasNext(results)) {
    texts.push_back(Outcome(velkara_InputStream_SharedPtr_BaseData_Read(results)));
  }
  velkara_InputStream_SharedPtr_BaseData_delete(results);
  return texts;
}

// Reads a simplified execution to its end (the texts of its results, joined) and closes it.
inline std::string ReadSimplified(std::int32_t handle) {
  std::string text;
  while (velkara_ExecutorInterface_HasMoreResults(nullptr, handle)) {
    void* result = velkara_ExecutorInterface_GetNextResult(nullptr, handle);
    text += TextOf(result);
    velkara_BaseData_delete(result);
  }
  velkara_ExecutorInterface_CloseExecution(nullptr, handle);
  return text;
}

// A started executor of a graph of one node, which is both start and end.
class OneNodeExecutor {
 public:
  explicit OneNodeExecutor(void* node, std::uint64_t workers = 0) : node_(node) {
    velkara_Graph_SetAsStart(graph_, node);
    velkara_Graph_SetAsEnd(graph_, node);
    compiled_ = velkara_Graph_CompileAndReturnRaw(graph_);
    void* config = workers == 0 ? velkara_GraphExecutorConfig_Default()
                                : velkara_GraphExecutorConfig_WithFixedWorkers(workers);
    executor_ =
        velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface_rcvelkara_graphs_GraphExecutorConfig(
            compiled_, config);
    velkara_GraphExecutorConfig_delete(config);
    velkara_ExecutorInterface_Start(executor_);
  }
  ~OneNodeExecutor() {
    velkara_GraphExecutorFactoryHelper_Destroy(executor_);
    velkara_ExecutorInterface_delete(executor_);
    velkara_CompiledGraphInterface_delete(compiled_);
    velkara_Graph_delete(graph_);
    velkara_CustomNodeWrapper_delete(node_);
  }

  void* executor() const { return executor_; }

  // Starts a simplified execution of a new text value.
  std::int32_t Simplified(const std::string& text) {
    void* value = velkara_Text_new_std_string(text.c_str());
    std::int32_t handle =
        velkara_ExecutorInterface_ExecuteSimplified(executor_, value, text.c_str());
    velkara_Text_delete(value);
    return handle;
  }

 private:
  void* node_;
  void* graph_ = velkara_Graph_new("one");
  void* compiled_;
  void* executor_;
};

// Compiles `graph`, runs one execution of `input` on a started executor, reads every result and
// destroys the executor.
inline std::vector<std::string> RunOnce(void* graph, const std::string& input) {
  void* compiled = velkara_Graph_CompileAndReturnRaw(graph);
  EXPECT_NE(compiled, nullptr) << TakeText(velkara_Graph_GetLastCompileError(graph));
  void* executor =
      velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled);
  velkara_ExecutorInterface_Start(executor);
  void* value = velkara_Text_new_std_string(input.c_str());
  char* id = velkara_GenerateExecutionId();
  std::vector<std::string> results =
      DrainResults(velkara_ExecutorInterface_Execute(executor, value, id));
  std::free(id);
  velkara_Text_delete(value);
  velkara_GraphExecutorFactoryHelper_Destroy(executor);
  velkara_ExecutorInterface_delete(executor);
  velkara_CompiledGraphInterface_delete(compiled);
  return results;
}

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_GRAPH_HOST_FOR_TESTING_H_
