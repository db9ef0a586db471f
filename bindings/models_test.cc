// Model clients through the `ModelInterface` exports: a holder of any model kind is read through
// the kind it was recorded under.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/kinds.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/scripted_llm.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

void* LlmHolder(std::shared_ptr<LLMInterface> llm) {
  return HostHolder(std::move(llm), kind::LLMInterface);
}

void* EmbedderHolder(std::shared_ptr<TextEmbedderInterface> embedder) {
  return HostHolder(std::move(embedder), kind::TextEmbedderInterface);
}

std::string ModelId(void* properties) {
  std::string id = TakeText(velkara_ModelProperties_model_id_get(properties));
  velkara_ModelProperties_delete(properties);
  return id;
}

TEST(ModelInterfaceTest, ReadsEveryModelKindThroughItsRecordedKind) {
  auto llm = std::make_shared<testing::ScriptedLLM>();
  auto embedder = std::make_shared<testing::DeterministicEmbedder>(4, "embedder-id");
  void* llm_holder = LlmHolder(llm);
  void* embedder_holder = EmbedderHolder(embedder);

  EXPECT_EQ(ModelId(velkara_ModelInterface_model_properties(llm_holder)), "fake-model");
  EXPECT_EQ(ModelId(velkara_ModelInterface_model_properties(embedder_holder)), "embedder-id");

  // The model-kind delete frees either kind; each holder was one share.
  EXPECT_EQ(llm.use_count(), 2);
  velkara_ModelInterface_delete(llm_holder);
  velkara_ModelInterface_delete(embedder_holder);
  EXPECT_EQ(llm.use_count(), 1);
  EXPECT_EQ(embedder.use_count(), 1);
}

TEST(ModelInterfaceTest, RefusesWhatIsNotAHostsModelHolder) {
  auto llm = std::make_shared<testing::ScriptedLLM>();
  std::shared_ptr<LLMInterface> shared = llm;
  // The address of a holder the library lent out: never recorded.
  void* view = &shared;
  void* status = velkara_Status_createStatus(5, "missing");
  void* empty = LlmHolder(nullptr);
  void* held = LlmHolder(llm);
  {
    testing::LogCapture log;
    // A lent holder has no recorded kind; a status box is not a model; an empty holder holds
    // no client.
    EXPECT_EQ(velkara_ModelInterface_model_properties(view), nullptr);
    EXPECT_EQ(velkara_ModelInterface_model_properties(status), nullptr);
    EXPECT_EQ(velkara_ModelInterface_model_properties(empty), nullptr);
    // A view is not the host's to free, nor is a status box a model.
    velkara_ModelInterface_delete(view);
    velkara_ModelInterface_delete(status);
    EXPECT_THAT(log.Messages(google::GLOG_ERROR), SizeIs(5));
    EXPECT_THAT(log.Messages(google::GLOG_ERROR)[0],
                HasSubstr("velkara_ModelInterface_model_properties"));
  }
  EXPECT_EQ(llm.use_count(), 3);
  velkara_ModelInterface_delete(held);
  velkara_ModelInterface_delete(empty);
  {
    testing::LogCapture log;
    velkara_ModelInterface_delete(held);  // Already freed.
    EXPECT_THAT(log.Messages(google::GLOG_ERROR), SizeIs(1));
  }
  velkara_Status_delete(status);
  EXPECT_EQ(llm.use_count(), 2);
}

}  // namespace
}  // namespace velkara::bindings
