#ifndef VELKARA_BENCH_VOICE_AGENT_FIRST_AUDIO_H_
#define VELKARA_BENCH_VOICE_AGENT_FIRST_AUDIO_H_

// How the voice agent benchmarks time the graph's side: one spoken line per conversation, read at
// the host as `bench::ReadConversations` reads every conversation benchmark.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "bench/conversation_rounds.h"
#include "graphs/executors/execution_id.h"
#include "graphs/schema/data_stream.h"

namespace velkara::bench {

// Executes `n` conversations of the line `samples` on `executor` (started) and returns the
// milliseconds from just before the first `Execute` to each one's first spoken sentence, -1 where
// none came. Each execution is cancelled once it has spoken, then read to its end.
template <typename Executor>
std::vector<double> FirstAudioOfLines(Executor& executor, const std::vector<float>& samples,
                                      int sample_rate, int n, int host_threads) {
  using Results = std::shared_ptr<InputStream<std::shared_ptr<graphs::BaseData>>>;
  std::vector<Results> results(n);
  std::vector<std::string> ids(n);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    ids[i] = GenerateExecutionId();
    results[i] = executor.Execute(std::make_shared<graphs::Audio>(samples, sample_rate), ids[i]);
  }
  return ReadConversations(
      n, host_threads, start,
      [&](int i) {
        while (results[i]->HasNext()) {
          absl::StatusOr<std::shared_ptr<graphs::BaseData>> item = results[i]->Read();
          if (!item.ok()) return false;
          auto speech = std::dynamic_pointer_cast<graphs::DataStream<graphs::TTSOutput>>(*item);
          if (speech == nullptr) continue;
          auto reader = speech->stream();
          const bool spoke = reader->HasNext() && reader->Read().ok();
          executor.CancelExecution(ids[i]);
          return spoke;
        }
        return false;
      },
      [&](int i) {
        while (results[i]->HasNext() && results[i]->Read().ok()) {
        }
      });
}

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_VOICE_AGENT_FIRST_AUDIO_H_
