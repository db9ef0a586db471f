#include "library/llm/local/llm_inference_client.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "library/backends/llamacpp/llama_core/llama_task.h"
#include "library/common/logging.h"
#include "library/core/blocking_stream.h"
#include "library/llm/local/local_llm_input_stream.h"
#include "library/llm/local/text_processing/stop_sequences.h"

namespace velkara::library {
namespace {

// The queue the server's worker writes a generation into.
class InferenceStream : public BlockingStream<std::string>, public Callback<std::string> {
 public:
  nlohmann::json GetMetadata() const override {
    std::lock_guard<std::mutex> lock(metadata_mutex_);
    return metadata_;
  }

  bool Write(std::string&& item) override {
    if (!BlockingStream<std::string>::Write(std::move(item))) return false;
    written_.fetch_add(1, std::memory_order_release);
    return true;
  }

  void Close() override { Close(absl::OkStatus()); }

  void Close(absl::Status status) override {
    // Marked first: a reader that sees the end must also see that the task has ended.
    ended_.store(true, std::memory_order_release);
    BlockingStream<std::string>::Close(std::move(status));
  }

  void SetMetadata(const nlohmann::json& metadata) override {
    std::lock_guard<std::mutex> lock(metadata_mutex_);
    metadata_ = metadata;
  }

  // True once the task has been closed: it has ended and its id may belong to another task.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }

  // True iff a read would not wait: more pieces were written than the reader's `read`, or the task
  // has ended. Takes no lock, so the server may ask it under its own.
  bool Ready(std::uint64_t read) const {
    return written_.load(std::memory_order_acquire) > read || Ended();
  }

 private:
  mutable std::mutex metadata_mutex_;
  nlohmann::json metadata_ ABSL_GUARDED_BY(metadata_mutex_);
  std::atomic<bool> ended_{false};
  // Pieces accepted by `Write`.
  std::atomic<std::uint64_t> written_{0};
};

// The reading end of one generation, able to interrupt its task.
class LlmStream : public CancellableStringStream {
 public:
  LlmStream(std::shared_ptr<Server> server, std::shared_ptr<InferenceStream> stream, int task_id)
      : server_(std::move(server)), stream_(std::move(stream)), task_id_(task_id) {
    CHECK(server_ != nullptr) << "server";
  }

  ~LlmStream() override { Cancel().IgnoreError(); }

  bool HasNext() override {
    WaitByDriving();
    return stream_->HasNext();
  }

  absl::StatusOr<std::string> Read() override {
    WaitByDriving();
    absl::StatusOr<std::string> piece = stream_->Read();
    if (piece.ok()) ++read_;
    return piece;
  }
  bool NotifyWhenReady(std::function<void()> ready) override {
    // A reader that waits here drives nothing, and the server's worker must not wait for it to
    // come back and drive.
    if (!stream_->Ready(read_)) server_->LeaveToWorker();
    return stream_->NotifyWhenReady(std::move(ready));
  }
  nlohmann::json GetMetadata() const override { return stream_->GetMetadata(); }

  absl::Status Cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
      VLOG(1) << "LlmStream::Cancel: Stream already cancelled.";
      return absl::OkStatus();
    }
    // A task that has ended no longer owns its id, which the server may have handed to a newer
    // task: interrupting it now could only hit that one.
    if (!stream_->Ended()) {
      absl::StatusOr<int> interrupted = server_->InterruptTask(task_id_);
      if (!interrupted.ok()) return interrupted.status();
    }
    cancelled_ = true;
    VLOG(1) << "LlmStream::Cancel: Successfully interrupted stream.";
    return absl::OkStatus();
  }

 private:
  // A reader about to wait for the next piece decodes it itself while nobody else decodes, so the
  // piece needs no hand-over from the server's worker.
  void WaitByDriving() {
    const std::uint64_t read = read_;
    if (stream_->Ready(read)) return;
    server_->DriveUntil([stream = stream_.get(), read] { return stream->Ready(read); });
  }

  std::mutex mutex_;
  const std::shared_ptr<Server> server_;
  const std::shared_ptr<InferenceStream> stream_;
  const int task_id_;
  bool cancelled_ ABSL_GUARDED_BY(mutex_) = false;
  // Pieces handed to the reader; the reader's thread alone uses it.
  std::uint64_t read_ = 0;
};

}  // namespace

absl::StatusOr<std::unique_ptr<LlmInferenceClient>> LlmInferenceClient::Create(
    std::shared_ptr<Server> server, const LLMMetadata& metadata) {
  ModelProperties properties;
  properties.supported_devices = {DeviceType::kCPU, DeviceType::kCUDA, DeviceType::kMetal};
  properties.model_id = "llama";
  return std::make_unique<LlmInferenceClient>(std::move(server), std::move(properties),
                                              metadata.default_config);
}

LlmInferenceClient::LlmInferenceClient(std::shared_ptr<Server> server, ModelProperties&& properties,
                                       TextGenerationConfig config)
    : server_(std::move(server)),
      properties_(std::move(properties)),
      default_config_(std::move(config)) {
  CHECK(server_ != nullptr) << "server";
  VLOG(2) << "LlmInferenceClient: Successfully created local LLM client.";
}

ModelProperties LlmInferenceClient::model_properties() const { return properties_; }

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LlmInferenceClient::GenerateText(
    const std::string& prompt, OptionalConfig config) const {
  VLOG(2) << "LlmInferenceClient::GenerateText: Generating text with prompt length: "
          << prompt.size() << ".";
  return GenerateTextWithInput(GenerationInput(std::in_place_index<0>, prompt), config);
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LlmInferenceClient::GenerateText(
    const Messages& messages, OptionalConfig config) const {
  VLOG(2) << "LlmInferenceClient::GenerateText: Applying chat template to messages of size: "
          << messages.size() << ".";
  return GenerateTextWithInput(GenerationInput(std::in_place_index<1>, messages), config);
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LlmInferenceClient::GenerateTextWithInput(
    GenerationInput&& input, OptionalConfig config) const {
  const TextGenerationConfig& chosen = config.has_value() ? config->get() : default_config_;
  auto stream = std::make_shared<InferenceStream>();
  absl::StatusOr<int> task_id =
      server_->RegisterTaskForReader(LlamaGenerateTask::Create(stream, std::move(input), chosen));
  if (!task_id.ok()) return task_id.status();
  auto llm_stream = std::make_unique<LlmStream>(server_, std::move(stream), *task_id);
  absl::StatusOr<std::unique_ptr<StopSequences>> stop_sequences =
      StopSequences::Create(chosen.stop_sequences, std::move(llm_stream));
  if (!stop_sequences.ok()) return stop_sequences.status();
  return LocalLlmInputStream::Create(std::move(*stop_sequences));
}

}  // namespace velkara::library
