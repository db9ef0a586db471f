#ifndef VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_LLM_GENERATION_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_LLM_GENERATION_H_

// The part of the LLM nodes after `GenerateText` (or `GenerateTextAsync`): the generated stream is
// wrapped so that its metrics are reported once, when a reader finds its end, then returned as a
// data stream or read whole into a `Text`.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/core/stream.h"
#include "library/llm/llm_interface.h"

namespace velkara::graphs::nodes_internal {

// `generated` is the result of `llm`'s `GenerateText`; its failure is returned unchanged. The
// end-of-stream action keeps copies of `node_id` and `llm`, not the node, so a stream read after
// its node was released still reports. With `stream_output` the result is a
// `DataStream<std::string>`; otherwise a `Text`, or the first failed read's status.
absl::StatusOr<std::shared_ptr<BaseData>> OutputGeneration(
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> generated, const std::string& node_id,
    std::shared_ptr<const LLMInterface> llm, bool stream_output);

// `done` of a generation started with `GenerateTextAsync`: hands the node's `done` an end that runs
// `OutputGeneration` on the executor's worker, since reading a whole reply may wait. Runs on the
// LLM's thread and only hands on.
LLMInterface::GenerationStarted FinishGeneration(NodeDone done, const std::string& node_id,
                                                 std::shared_ptr<const LLMInterface> llm,
                                                 bool stream_output);

}  // namespace velkara::graphs::nodes_internal

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_LLM_GENERATION_H_
