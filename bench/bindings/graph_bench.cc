// A chain of 1,000 pass-through nodes built, compiled and run once end to end: host nodes through
// the C interface (both bridge kinds) against the same chain of C++ nodes on the graph API, in the
// same run. The second argument is each node's body in microseconds (a busy wait in both).
// Compare BM_C_Chain/kind/body with BM_Cpp_Chain/body; the per-node cost is the difference over
// 1,000. BM_C_NodeCall against BM_Cpp_NodeCall isolates one node call on the calling thread (the
// bridge and the host's callback), the part of the per-node cost that does not depend on the
// executor.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bindings/runtime/custom_node.h"
#include "bindings/velkara.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/graph.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace {

constexpr int kNodes = 1000;

void Spin(std::int64_t micros) {
  if (micros == 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  while (std::chrono::steady_clock::now() < end) {
  }
}

struct Body {
  std::int64_t micros;
};

void PassPlain(void* self) {
  Spin(static_cast<Body*>(self)->micros);
  void* inputs = velkara_CustomNodeProcessExecutor_GetLastInputs();
  void* first = velkara_vector_SharedPtr_BaseData_safe_get(inputs, 0);
  void* box =
      velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
          first);
  velkara_CustomNodeProcessExecutor_SetLastOutput(box);
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
  velkara_BaseData_delete(first);
  velkara_vector_SharedPtr_BaseData_delete(inputs);
}

void PassThreaded(void* self, std::int32_t id) {
  Spin(static_cast<Body*>(self)->micros);
  void* inputs = velkara_CustomNodeThreadedProcessExecutor_GetInputs(id);
  void* first = velkara_vector_SharedPtr_BaseData_safe_get(inputs, 0);
  void* box =
      velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
          first);
  velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, box);
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
  velkara_BaseData_delete(first);
  velkara_vector_SharedPtr_BaseData_delete(inputs);
}

void BM_C_Chain(benchmark::State& state) {
  const bool threaded = state.range(0) == 1;
  Body body{state.range(1)};
  for (auto _ : state) {
    void* record = threaded ? velkara_CustomNodeThreadedProcessExecutor_new(&body, &PassThreaded)
                            : velkara_CustomNodeProcessExecutor_new(&body, &PassPlain);
    std::vector<void*> nodes;
    void* graph = velkara_Graph_new("chain");
    for (int i = 0; i < kNodes; ++i) {
      const std::string id = "n" + std::to_string(i);
      nodes.push_back(
          threaded
              ? velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeThreadedProcessExecutor(
                    id.c_str(), record)
              : velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeProcessExecutor(
                    id.c_str(), record));
      if (i == 0) velkara_Graph_SetAsStart(graph, nodes.back());
      if (i > 0)
        velkara_EdgeWrapper_delete(velkara_Graph_CreateEdge(graph, nodes[i - 1], nodes[i]));
    }
    velkara_Graph_SetAsEnd(graph, nodes.back());
    for (int i = 1; i < kNodes - 1; ++i) velkara_Graph_AddNode(graph, nodes[i]);
    void* compiled = velkara_Graph_CompileAndReturnRaw(graph);
    void* config = velkara_GraphExecutorConfig_WithFixedWorkers(2);
    void* executor =
        velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface_rcvelkara_graphs_GraphExecutorConfig(
            compiled, config);
    velkara_ExecutorInterface_Start(executor);
    void* input = velkara_Text_new_std_string("x");
    void* results = velkara_ExecutorInterface_Execute(executor, input, "chain");
    std::int64_t count = 0;
    while (velkara_InputStream_SharedPtr_BaseData_HasNext(results)) {
      velkara_StatusOr_SharedPtr_BaseData_delete(
          velkara_InputStream_SharedPtr_BaseData_Read(results));
      ++count;
    }
    if (count != 1) state.SkipWithError("the chain gave no single result");
    velkara_InputStream_SharedPtr_BaseData_delete(results);
    velkara_Text_delete(input);
    velkara_GraphExecutorFactoryHelper_Destroy(executor);
    velkara_ExecutorInterface_delete(executor);
    velkara_GraphExecutorConfig_delete(config);
    velkara_CompiledGraphInterface_delete(compiled);
    velkara_Graph_delete(graph);
    for (void* node : nodes) velkara_CustomNodeWrapper_delete(node);
    velkara_CustomNodeProcessExecutor_delete(threaded ? nullptr : record);
    velkara_CustomNodeThreadedProcessExecutor_delete(threaded ? record : nullptr);
  }
  state.counters["per_node_us"] =
      benchmark::Counter(static_cast<double>(kNodes) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_C_Chain)
    ->ArgsProduct({{0, 1}, {0, 10}})
    ->ArgNames({"threaded", "body_us"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class PassNode : public velkara::graphs::Node {
 public:
  PassNode(const std::string& id, std::int64_t micros) : Node(id, std::nullopt), micros_(micros) {}
  absl::StatusOr<std::shared_ptr<velkara::graphs::BaseData>> Process(
      const std::vector<std::shared_ptr<velkara::graphs::BaseData>>& inputs) const override {
    Spin(micros_);
    return inputs.front();
  }

 private:
  const std::int64_t micros_;
};

void BM_Cpp_Chain(benchmark::State& state) {
  using velkara::graphs::Graph;
  for (auto _ : state) {
    std::vector<std::shared_ptr<velkara::graphs::Node>> nodes;
    auto graph = std::make_unique<Graph>("chain");
    for (int i = 0; i < kNodes; ++i) {
      nodes.push_back(std::make_shared<PassNode>("n" + std::to_string(i), state.range(0)));
      if (i == 0) graph->SetAsStart(nodes.back());
      if (i > 0) graph->AddEdge(nodes[i - 1], nodes[i]);
    }
    graph->SetAsEnd(nodes.back());
    for (int i = 1; i < kNodes - 1; ++i) graph->AddNode(nodes[i]);
    auto compiled = graph->Compile();
    auto executor = velkara::graphs::GraphExecutorFactory::Create(
        *std::move(compiled), velkara::graphs::GraphExecutorConfig::WithFixedWorkers(2));
    executor->Start();
    auto results = executor->Execute(std::make_shared<velkara::graphs::Text>("x"), "chain");
    std::int64_t count = 0;
    while (results->HasNext()) {
      benchmark::DoNotOptimize(results->Read());
      ++count;
    }
    if (count != 1) state.SkipWithError("the chain gave no single result");
    executor.reset();
    graph.reset();
  }
  state.counters["per_node_us"] =
      benchmark::Counter(static_cast<double>(kNodes) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Cpp_Chain)
    ->Arg(0)
    ->Arg(10)
    ->ArgName("body_us")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One node call on the calling thread, without the executor: the bridge and the host's callback
// (its inputs read, its output set, the handles it made freed) against the same node in C++.
void BM_C_NodeCall(benchmark::State& state) {
  using velkara::graphs::swig_helpers::CustomNodeProcessExecutor;
  using velkara::graphs::swig_helpers::CustomNodeThreadedProcessExecutor;
  using velkara::graphs::swig_helpers::CustomNodeWrapper;
  Body body{0};
  const CustomNodeWrapper node =
      state.range(0) == 1
          ? CustomNodeWrapper(
                "n",
                CustomNodeThreadedProcessExecutor{&body, reinterpret_cast<void*>(&PassThreaded)})
          : CustomNodeWrapper(
                "n", CustomNodeProcessExecutor{&body, reinterpret_cast<void*>(&PassPlain)});
  const std::vector<std::shared_ptr<velkara::graphs::BaseData>> inputs{
      std::make_shared<velkara::graphs::Text>("x")};
  for (auto _ : state) {
    auto result = node.Process(inputs);
    if (!result.ok()) state.SkipWithError("the node failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_C_NodeCall)->Arg(0)->Arg(1)->ArgName("threaded");

void BM_Cpp_NodeCall(benchmark::State& state) {
  const PassNode node("n", 0);
  const std::vector<std::shared_ptr<velkara::graphs::BaseData>> inputs{
      std::make_shared<velkara::graphs::Text>("x")};
  for (auto _ : state) {
    auto result = node.Process(inputs);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Cpp_NodeCall);

}  // namespace
