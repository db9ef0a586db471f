// Conventions common to every service schema: registration at load, defaults, UTF-8 checks.

#include <string>
#include <utility>
#include <vector>

#include "ai/velkara/embedding/v1alpha/embedding_service.pb.h"
#include "ai/velkara/knowledge_retrieval/v1alpha/knowledge_service.pb.h"
#include "ai/velkara/speech_to_text/v1alpha/speech_to_text.pb.h"
#include "ai/velkara/tts/v1alpha/text_to_speech_v1alpha.pb.h"
#include "ai/velkara/voices/voices.pb.h"
#include "gmock/gmock.h"
#include "google/api/annotations.pb.h"
#include "google/api/http.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/stubs/logging.h"
#include "grpc/gateway/protoc_gen_openapiv2/options/annotations.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FileDescriptor;
using ::google::protobuf::MessageFactory;
using ::testing::HasSubstr;
using ::velkara::testing::Bytes;
using ::velkara::testing::Serialize;

// A schema file's path in the generated descriptor pool, together with its imports listed in the
// order the file declares them.
struct SchemaFile {
  std::string path;
  std::vector<std::string> imports;
};

const std::vector<SchemaFile>& ServiceSchemaFiles() {
  // Built once on the heap and never freed, so the list stays valid for every test that reads it.
  static const auto* const kFiles = new std::vector<SchemaFile>{
      {"ai/velkara/embedding/v1alpha/embedding_service.proto",
       {"google/api/annotations.proto", "google/api/visibility.proto",
        "google/api/field_behavior.proto"}},
      {"ai/velkara/knowledge_retrieval/v1alpha/knowledge_service.proto",
       {"ai/velkara/language_codes/language_codes.proto", "google/api/annotations.proto",
        "google/api/client.proto", "google/api/field_behavior.proto", "google/api/resource.proto",
        "google/longrunning/operations.proto", "google/protobuf/field_mask.proto",
        "google/protobuf/empty.proto", "google/rpc/status.proto",
        "grpc/gateway/protoc_gen_openapiv2/options/annotations.proto"}},
      {"ai/velkara/speech_to_text/v1alpha/speech_to_text.proto",
       {"ai/velkara/language_codes/language_codes.proto", "google/api/annotations.proto",
        "google/protobuf/timestamp.proto",
        "grpc/gateway/protoc_gen_openapiv2/options/annotations.proto"}},
      {"ai/velkara/tts/v1alpha/text_to_speech_v1alpha.proto",
       {"google/api/annotations.proto", "google/api/client.proto",
        "google/api/field_behavior.proto", "google/api/visibility.proto",
        "google/protobuf/duration.proto",
        "grpc/gateway/protoc_gen_openapiv2/options/annotations.proto",
        "ai/velkara/voices/voices.proto"}},
      {"ai/velkara/voices/voices.proto",
       {"ai/velkara/language_codes/language_codes.proto", "google/protobuf/struct.proto"}},
      {"ai/velkara/language_codes/language_codes.proto", {"google/protobuf/descriptor.proto"}},
  };
  return *kFiles;
}

// Appends a message and then, depth first, every nested type, including map entry types, so that
// the caller sees every message a file declares.
void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectMessages(message->nested_type(i), out);
  }
}

// A file is found only if its generated code is linked in and registered itself in the generated
// pool. The import comparison is exact, so reordering, adding or dropping an import fails the
// test.
TEST(SchemasTest, EveryFileIsRegisteredAtLoadWithItsImportsInOrder) {
  for (const SchemaFile& file : ServiceSchemaFiles()) {
    SCOPED_TRACE(file.path);
    const FileDescriptor* descriptor = DescriptorPool::generated_pool()->FindFileByName(file.path);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < descriptor->dependency_count(); ++i) {
      imports.push_back(descriptor->dependency(i)->name());
    }
    EXPECT_EQ(imports, file.imports);
  }
}

TEST(SchemasTest, EveryMessageHoldingDefaultsSerialisesToZeroBytes) {
  int checked = 0;
  for (const SchemaFile& file : ServiceSchemaFiles()) {
    const FileDescriptor* descriptor = DescriptorPool::generated_pool()->FindFileByName(file.path);
    ASSERT_NE(descriptor, nullptr) << file.path;
    std::vector<const Descriptor*> messages;
    for (int i = 0; i < descriptor->message_type_count(); ++i) {
      CollectMessages(descriptor->message_type(i), &messages);
    }
    for (const Descriptor* message : messages) {
      SCOPED_TRACE(message->full_name());
      // The prototype is the default instance of the generated message, so every field holds its
      // default value.
      const google::protobuf::Message* prototype =
          MessageFactory::generated_factory()->GetPrototype(message);
      ASSERT_NE(prototype, nullptr);
      // The count is taken before the map-entry skip, so map entries count towards the total
      // below.
      ++checked;
      // A map entry always writes its key and value; it never travels on its own.
      if (message->options().map_entry()) continue;
      EXPECT_EQ(prototype->ByteSizeLong(), 0u);
      EXPECT_EQ(Serialize(*prototype), "");
    }
  }
  // Embedding, knowledge, speech-to-text, text-to-speech, voices (with its map entry).
  EXPECT_EQ(checked, 5 + 15 + 7 + 14 + 7);
}

TEST(SchemasTest, ParsingInvalidUtf8InAStringFieldFails) {
  ai::velkara::embedding::v1alpha::ModelId model;
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so parsing the
  // string field fails; 0xC3 0xA9 is a complete sequence and parses.
  EXPECT_FALSE(model.ParseFromString(Bytes({0x0A, 0x02, 0xC3, 0x28})));
  EXPECT_TRUE(model.ParseFromString(Bytes({0x0A, 0x02, 0xC3, 0xA9})));
  EXPECT_EQ(model.model(), "\xC3\xA9");
}

// Replaces protobuf's process-wide log handler for its lifetime and restores the previous one in
// its destructor. Lines is a single static buffer shared by every instance, so it outlives any one
// capture and holds whatever was logged before it is cleared.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture() { previous_ = google::protobuf::SetLogHandler(&Handle); }
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
  static std::vector<std::string>& Lines() {
    static auto* const lines = new std::vector<std::string>;
    return *lines;
  }

 private:
  static void Handle(google::protobuf::LogLevel /*level*/, const char* /*file*/, int /*line*/,
                     const std::string& message) {
    Lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_;
};

TEST(SchemasTest, SerialisingInvalidUtf8LogsTheFieldAndStillWritesTheBytes) {
  ai::velkara::embedding::v1alpha::ModelId model;
  model.set_model("\xFF");
  std::string bytes;
  {
    ProtobufLogCapture capture;
    // Cleared after the handler is installed so that only lines logged by the Serialize call below
    // are counted.
    ProtobufLogCapture::Lines().clear();
    bytes = Serialize(model);
    ASSERT_EQ(ProtobufLogCapture::Lines().size(), 1u);
    EXPECT_THAT(ProtobufLogCapture::Lines()[0],
                HasSubstr("ai.velkara.embedding.v1alpha.ModelId.model"));
  }
  // Serialisation logs an error for the invalid string but does not stop: the single 0xFF byte is
  // still written as field 1.
  EXPECT_EQ(bytes, Bytes({0x0A, 0x01, 0xFF}));
}

TEST(SchemasTest, JsonNamesAreLowerCamelCase) {
  const Descriptor* voice = ai::velkara::voices::Voice::descriptor();
  // A field declared in camel case keeps its name as its JSON name; snake-case names are
  // converted.
  EXPECT_EQ(voice->FindFieldByName("baseName")->json_name(), "baseName");
  EXPECT_EQ(voice->FindFieldByName("phonemes_overrides")->json_name(), "phonemesOverrides");
  const Descriptor* model = ai::velkara::embedding::v1alpha::ModelId::descriptor();
  EXPECT_EQ(model->FindFieldByName("service_provider")->json_name(), "serviceProvider");
}

// "VERB path body" of a method's HTTP rule, then of each additional binding.
std::vector<std::string> HttpBindings(const google::protobuf::MethodDescriptor& method) {
  // Renders a rule as "VERB path body". Only GET, POST, PATCH and DELETE are recognised; any other
  // pattern, or none at all, becomes "?". The body selector is appended only when non-empty, so
  // "*" marks a rule whose whole request is the body.
  auto describe = [](const google::api::HttpRule& rule) {
    std::string out;
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet:
        out = "GET " + rule.get();
        break;
      case google::api::HttpRule::kPost:
        out = "POST " + rule.post();
        break;
      case google::api::HttpRule::kPatch:
        out = "PATCH " + rule.patch();
        break;
      case google::api::HttpRule::kDelete:
        out = "DELETE " + rule.delete_();
        break;
      default:
        out = "?";
    }
    if (!rule.body().empty()) out += " " + rule.body();
    return out;
  };
  // On a method with no HTTP option this returns the default rule, which renders as "?" and has no
  // additional bindings.
  const google::api::HttpRule& rule = method.options().GetExtension(google::api::http);
  std::vector<std::string> out = {describe(rule)};
  for (const auto& binding : rule.additional_bindings()) out.push_back(describe(binding));
  return out;
}

TEST(SchemasTest, MethodsCarryTheirHttpBindings) {
  struct Case {
    std::string method;
    std::vector<std::string> bindings;
  };
  const std::string kKnowledge = "ai.velkara.knowledge_retrieval.v1alpha.KnowledgeService.";
  const std::string kTts = "ai.velkara.tts.v1alpha.TextToSpeech.";
  const Case kCases[] = {
      {"ai.velkara.embedding.v1alpha.EmbeddingService.Embed",
       {"POST /ml/v1alpha/embedding:embed *"}},
      {kKnowledge + "CreateKnowledge",
       {"POST /knowledge/v1alpha/{parent=workspaces/*}/knowledge knowledge",
        "POST /knowledge/v1alpha/knowledge knowledge"}},
      {kKnowledge + "UpdateKnowledge",
       {"PATCH /knowledge/v1alpha/{knowledge.name=workspaces/*/knowledge/*} knowledge",
        "PATCH /knowledge/v1alpha/{knowledge.name=knowledge/*} knowledge"}},
      {kKnowledge + "ListKnowledge",
       {"GET /knowledge/v1alpha/{parent=workspaces/*}/knowledge",
        "GET /knowledge/v1alpha/knowledge"}},
      {kKnowledge + "DeleteKnowledge",
       {"DELETE /knowledge/v1alpha/{name=workspaces/*/knowledge/*}",
        "DELETE /knowledge/v1alpha/{name=knowledge/*}"}},
      {kKnowledge + "GetKnowledge",
       {"GET /knowledge/v1alpha/{name=workspaces/*/knowledge/*}",
        "GET /knowledge/v1alpha/{name=knowledge/*}"}},
      {kKnowledge + "FindKnowledge",
       {"POST /knowledge/v1alpha/{parent=workspaces/*}/knowledge:find *",
        "POST /knowledge/v1alpha/knowledge:find *"}},
      {"ai.velkara.speech_to_text.v1alpha.SpeechToTextService.StreamTranscribe",
       {"POST /v1alpha/speech-to-text:streamTranscribe *"}},
      {kTts + "ListVoices", {"GET /tts/v1alpha/voices"}},
      {kTts + "SyncSynthesizeSpeech", {"POST /tts/v1alpha/text:synthesize-sync *"}},
      {kTts + "SynthesizeSpeech", {"POST /tts/v1alpha/text:synthesize *"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    const auto* method = DescriptorPool::generated_pool()->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    // The vectors must match in full, so an extra or reordered binding fails the test.
    EXPECT_EQ(HttpBindings(*method), c.bindings);
  }
}

TEST(SchemasTest, FileOptionsCarryTheOpenApiTitles) {
  using grpc::gateway::protoc_gen_openapiv2::options::openapiv2_swagger;
  const std::pair<std::string, std::string> kTitles[] = {
      {"ai/velkara/knowledge_retrieval/v1alpha/knowledge_service.proto",
       "Public Knowledge Retrieval API"},
      {"ai/velkara/speech_to_text/v1alpha/speech_to_text.proto", "Velkara Speech-To-Text API"},
      {"ai/velkara/tts/v1alpha/text_to_speech_v1alpha.proto", "Velkara Text-to-Speech API"},
  };
  for (const auto& [path, title] : kTitles) {
    SCOPED_TRACE(path);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr);
    // Each file must name its title, give version v1alpha, define a basic-auth scheme under the
    // key velkara_basic, and list exactly one security requirement.
    const auto& swagger = file->options().GetExtension(openapiv2_swagger);
    EXPECT_EQ(swagger.info().title(), title);
    EXPECT_EQ(swagger.info().version(), "v1alpha");
    EXPECT_EQ(swagger.security_definitions().security().at("velkara_basic").type(),
              grpc::gateway::protoc_gen_openapiv2::options::SecurityScheme::TYPE_BASIC);
    EXPECT_EQ(swagger.security_size(), 1);
  }
}

}  // namespace
