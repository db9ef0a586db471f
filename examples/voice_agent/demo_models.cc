/*
 * Builds the voice agent's models, using each named path and generating tiny test models in the
 * work folder for every empty one. LoadDemoModels first checks the paths, then loads the chat
 * model, the recogniser and the synthesiser. AddConversationModels then builds the embedder and
 * everything that sits on it: safety checker, intent matcher, knowledge and memory. The DemoModels
 * flags record which models are test ones. The conversation models read those flags and the chat
 * model, so the step order in LoadDemoModels matters. The fixed demo data (facts, intents, goals,
 * memory settings) is built by small helpers that tests can also call.
 */
#include "examples/voice_agent/demo_models.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "examples/demo_files.h"
#include "examples/voice_agent/audio_files.h"
#include "library/embeddings/text_embedder/text_embedder_factory.h"
#include "library/llm/llm_factory.h"
#include "library/primitives/intents/intent_compiler_factory.h"
#include "library/primitives/intents/intent_matcher_factory.h"
#include "library/primitives/knowledge/knowledge_factory.h"
#include "library/primitives/memory/memory_factory.h"
#include "library/primitives/safety_checker/safety_checker_factory.h"
#include "library/speech/stt/stt_factory.h"
#include "library/speech/tts/tts_factory.h"
#include "library/speech/vad/vad_factory.h"
#include "nlohmann/json.hpp"
#include "tools/tiny_models/tiny_llm.h"
#include "tools/tiny_models/tiny_whisper.h"

namespace velkara::examples {

namespace fs = std::filesystem;

namespace {

// What the default voice sample says: a few seconds of varied speech.
constexpr char kVoiceSampleText[] =
    "Hello, I am the voice of the Velkara demo. I speak slowly and clearly.";

// The file name the voice-sample store reads for `speaker`, lower case.
std::string VoiceSampleFile(std::string speaker) {
  // Casting to unsigned char keeps std::tolower defined for bytes above 127. Only ASCII-style case
  // folding happens, byte by byte, so "Cora" becomes "cora.wav".
  for (char& c : speaker) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return speaker + ".wav";
}

template <typename T>
std::shared_ptr<T> Share(std::unique_ptr<T> model) {
  // Takes ownership from a factory's unique_ptr so that one model can be held by several graph
  // nodes and by DemoModels at once.
  return std::shared_ptr<T>(std::move(model));
}

}  // namespace

std::vector<std::string> DemoFacts() {
  return {"The lighthouse on the coast was built in 1890 and still guides the fishing boats home.",
          "The harbour market opens every morning at seven and sells fresh fish and bread.",
          "Velkara's demo agent lives in a small harbour town by the sea."};
}

// Builds kTestTranscriptTokens words, each "w" followed by a number counting up from
// kTinyTranscriptFirstToken, joined by single spaces. With first token N and 4 tokens the result
// is "wN wN+1 wN+2 wN+3". Its word count must match the transcript length MakeTinyWhisper is
// given.
std::string TestTranscript() {
  std::string words;
  for (int i = 0; i < kTestTranscriptTokens; ++i) {
    absl::StrAppend(&words, i == 0 ? "" : " ", "w", testing::kTinyTranscriptFirstToken + i);
  }
  return words;
}

std::vector<Intent> DemoIntents(bool test_recogniser) {
  std::vector<Intent> intents = {
      {"greet", {"hello", "hi there", "good morning", "who are you"}},
      {"ask_about_place", {"tell me about the lighthouse", "what is there on the coast"}},
      {"farewell", {"goodbye", "see you later", "thank you, bye"}}};
  // The test recogniser hears every line as the same words: let them greet.
  if (test_recogniser) intents[0].phrases.push_back(TestTranscript());
  return intents;
}

std::vector<graphs::Goal> DemoGoals() {
  // A condition that holds only when the named intent is matched, with no other requirement set.
  const auto on_intent = [](const std::string& intent) {
    graphs::Condition condition;
    condition.intents = {intent};
    return condition;
  };
  graphs::Goal welcome;
  welcome.name = "welcome_the_player";
  welcome.motivation = "Make the player feel welcome in the town.";
  welcome.activation_condition = on_intent("greet");
  welcome.completion_condition = on_intent("farewell");
  // The lighthouse goal gets no completion condition, so it keeps the Goal default.
  graphs::Goal lighthouse;
  lighthouse.name = "tell_about_the_lighthouse";
  lighthouse.motivation = "Tell the player the story of the lighthouse.";
  lighthouse.activation_condition = on_intent("ask_about_place");
  return {welcome, lighthouse};
}

MemoryCreationConfig DemoMemoryConfig(bool test_embedder) {
  TextGenerationConfig generation = ReplyGenerationConfig();
  // A copy of the reply settings with a shorter budget: 32 new tokens instead of 48.
  generation.max_new_tokens = 32;
  MemoryCreationConfig config;
  RollingSummaryConfig summary;
  // Zero turns before the summary means the rolling summary is rewritten after every turn.
  summary.number_of_turns_before_summary = 0;
  summary.text_generation_config = generation;
  config.memory_update_config.rolling_summary_config = summary;
  config.memory_get_config.return_rolling_summary = true;
  config.memory_get_config.retrieval_config.top_k = 3;
  if (test_embedder) {
    // The lowest float accepts every candidate, so the top_k of 3 memories always come back when
    // the embeddings are random.
    config.memory_get_config.retrieval_config.threshold = std::numeric_limits<float>::lowest();
  }
  return config;
}

// Only embedding component "0" carries a weight, and the unsafe threshold is 0.5. With an
// intercept of 10 the score is about 1 - 0.99995, which is about 0.00005 and safe. With -10 it is
// about 0.99995 and unsafe. `embedding_dim` must equal the embedder's vector size.
std::string PlaceholderSafetyWeights(int embedding_dim, bool always_unsafe) {
  // The score is 1 - logistic(weights . embedding + intercept). A weight too small to matter (the
  // file may not hold only zeros) leaves the intercept to decide: a large positive one scores near
  // 0 and a large negative one near 1.
  return nlohmann::json{{"embedding_dim", embedding_dim},
                        {"classes",
                         {{"violence",
                           {{"intercept", always_unsafe ? -10.0 : 10.0},
                            {"thresholds", {{"unsafe", 0.5}}},
                            {"weights", {{"0", 1e-6}}}}}}}}
      .dump();
}

// Both paths come from build-time macros, not from anything read at run time.
std::string DefaultAcousticModel() { return VELKARA_DEMO_TTS_MODEL; }
std::string DefaultVadModel() { return VELKARA_DEMO_VAD_MODEL; }

absl::Status CheckModelPaths(const DemoModelPaths& paths) {
  // The array order decides which missing path is reported when several are missing. Empty entries
  // are skipped because they select a test or default model.
  const std::pair<const char*, const std::string*> named[] = {
      {"LLM", &paths.llm},
      {"whisper model", &paths.whisper},
      {"TTS model", &paths.tts_model},
      {"voice folder", &paths.voices},
      {"VAD model", &paths.vad},
      {"embedding model", &paths.embedder},
      {"safety weights file", &paths.safety_weights}};
  for (const auto& [what, path] : named) {
    if (!path->empty() && !fs::exists(*path)) {
      return absl::NotFoundError("No " + std::string(what) + " at " + *path + ".");
    }
  }
  if (!paths.tts_model.empty()) {
    // tokens.json is looked for in the parent of the given path. For "/m/tts/model.onnx" that is
    // "/m/tts/tokens.json".
    const fs::path tokens = fs::path(paths.tts_model).parent_path() / "tokens.json";
    if (!fs::exists(tokens))
      return absl::NotFoundError("No tokens.json at " + tokens.string() + ".");
  }
  return absl::OkStatus();
}

namespace {

// The embedder and what is built on it: safety checker, intent matcher and knowledge.
absl::Status AddConversationModels(const DemoModelPaths& paths, const std::string& work_dir,
                                   DemoModels& demo) {
  LocalTextEmbedderConfig embedder_config;
  // An empty embedder path generates a tiny embedding model at work_dir/tiny_bert.gguf, and
  // test_embedder records that for the demo.
  demo.test_embedder = paths.embedder.empty();
  embedder_config.model_path = paths.embedder;
  if (demo.test_embedder) {
    embedder_config.model_path = (fs::path(work_dir) / "tiny_bert.gguf").string();
    testing::TinyLlmOptions tiny;
    tiny.kind = testing::TinyLlmKind::kEmbedding;
    if (absl::Status made = testing::MakeTinyLlm(embedder_config.model_path, tiny); !made.ok()) {
      return made;
    }
  }
  absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> made_embedder =
      TextEmbedderFactory().CreateTextEmbedder(embedder_config);
  if (!made_embedder.ok()) return made_embedder.status();
  std::shared_ptr<const TextEmbedderInterface> embedder = Share(*std::move(made_embedder));
  demo.embedder = embedder;

  SafetyCheckerCreationConfig safety_config{.model_weights_path = paths.safety_weights};
  demo.test_safety = paths.safety_weights.empty();
  if (demo.test_safety) {
    // The probe's text does not matter; its vector length gives the embedding size the placeholder
    // weights must declare.
    absl::StatusOr<std::vector<float>> probe = embedder->Embed("How large are your embeddings?");
    if (!probe.ok()) return probe.status();
    safety_config.model_weights_path = (fs::path(work_dir) / "safety_weights.json").string();
    std::ofstream weights(safety_config.model_weights_path);
    weights << PlaceholderSafetyWeights(static_cast<int>(probe->size()), false);
    // close flushes the file, so checking the stream afterwards also catches a failed write.
    weights.close();
    if (!weights) return absl::InternalError("Cannot write " + safety_config.model_weights_path);
  }
  absl::StatusOr<std::unique_ptr<SafetyCheckerInterface>> safety =
      SafetyCheckerFactory().CreateSafetyChecker(embedder, safety_config);
  if (!safety.ok()) return safety.status();
  demo.models.safety = Share(*std::move(safety));

  absl::StatusOr<std::unique_ptr<IntentCompilerInterface>> compiler =
      IntentCompilerFactory().CreateIntentCompiler(embedder);
  if (!compiler.ok()) return compiler.status();
  IntentMatcherCreationConfig intent_config;
  intent_config.matcher_config = DefaultIntentMatching();
  absl::StatusOr<std::vector<CompiledIntent>> compiled =
      (*compiler)->CompileIntents(DemoIntents(demo.test_whisper));
  if (!compiled.ok()) return compiled.status();
  intent_config.compiled_intents = *std::move(compiled);
  absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> intents =
      IntentMatcherFactory().CreateIntentMatcher(embedder, intent_config);
  if (!intents.ok()) return intents.status();
  demo.models.intents = Share(*std::move(intents));

  LocalKnowledgeConfig knowledge_config;
  knowledge_config.knowledge_get_config.retrieval_config.top_k = 2;
  // Random embeddings score anything: the two closest facts come back whatever their score.
  if (demo.test_embedder) {
    knowledge_config.knowledge_get_config.retrieval_config.threshold =
        std::numeric_limits<float>::lowest();
  }
  absl::StatusOr<std::unique_ptr<KnowledgeInterface>> knowledge =
      KnowledgeFactory().CreateKnowledge(embedder, knowledge_config);
  if (!knowledge.ok()) return knowledge.status();
  if (absl::StatusOr<std::vector<std::string>> stored =
          (*knowledge)->CompileKnowledge(kDemoKnowledgeId, DemoFacts());
      !stored.ok()) {
    return stored.status();
  }
  demo.models.knowledge = Share(*std::move(knowledge));
  demo.models.knowledge_ids = {kDemoKnowledgeId};

  // The memory's built-in prompts do not fit a decoding slot's share of the tiny chat model's
  // context: with test models the memory has a tiny model of its own with room for them.
  std::shared_ptr<const LLMInterface> memory_llm = demo.models.llm;
  if (demo.test_llm) {
    testing::TinyLlmOptions tiny;
    // This context of 8192 is four times the chat test model's 2048.
    tiny.context_length = 8192;
    absl::StatusOr<std::string> dir =
        testing::MakeTinyLlmDirectory((fs::path(work_dir) / "tiny_memory_llm").string(), tiny);
    if (!dir.ok()) return dir.status();
    LocalLLMConfig config;
    config.model_path = *dir;
    absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(config);
    if (!llm.ok()) return llm.status();
    memory_llm = Share(*std::move(llm));
  }
  absl::StatusOr<std::unique_ptr<MemoryInterface>> memory =
      MemoryFactory().CreateMemory(memory_llm, embedder, DemoMemoryConfig(demo.test_embedder));
  if (!memory.ok()) return memory.status();
  demo.models.memory = Share(*std::move(memory));
  demo.models.goals = DemoGoals();
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<DemoModels> LoadDemoModels(const DemoModelPaths& paths,
                                          const std::string& work_dir) {
  // Checking every path first means a missing file fails before anything is generated or written
  // in work_dir.
  if (absl::Status checked = CheckModelPaths(paths); !checked.ok()) return checked;
  DemoModels demo;
  demo.speaker = paths.speaker;

  LocalLLMConfig llm_config;
  demo.test_llm = paths.llm.empty();
  if (demo.test_llm) {
    testing::TinyLlmOptions tiny;
    tiny.context_length = 2048;
    absl::StatusOr<std::string> dir =
        testing::MakeTinyLlmDirectory((fs::path(work_dir) / "tiny_llm").string(), tiny);
    if (!dir.ok()) return dir.status();
    llm_config.model_path = *dir;
  } else {
    // A named LLM is resolved through LlmModelDirectory, which is also given work_dir, and the
    // result is passed to the factory as the model path.
    absl::StatusOr<std::string> dir = LlmModelDirectory(paths.llm, work_dir);
    if (!dir.ok()) return dir.status();
    llm_config.model_path = *dir;
  }
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(llm_config);
  if (!llm.ok()) return llm.status();
  demo.models.llm = Share(*std::move(llm));

  LocalSTTConfig stt_config;
  demo.test_whisper = paths.whisper.empty();
  stt_config.model_path = paths.whisper;
  if (demo.test_whisper) {
    stt_config.model_path = (fs::path(work_dir) / "tiny_whisper.bin").string();
    // The tiny recogniser is told to emit kTestTranscriptTokens tokens, the same count
    // TestTranscript spells out.
    if (absl::Status made = testing::MakeTinyWhisper(stt_config.model_path,
                                                     {.transcript_tokens = kTestTranscriptTokens});
        !made.ok()) {
      return made;
    }
  }
  absl::StatusOr<std::unique_ptr<STTInterface>> stt = STTFactory().CreateSTT(stt_config);
  if (!stt.ok()) return stt.status();
  demo.models.stt = Share(*std::move(stt));

  LocalTTSConfig tts_config;
  demo.test_tts = paths.tts_model.empty();
  // A test synthesiser still uses a real model folder, the build-time acoustic model; only the
  // path source changes.
  tts_config.model_path = demo.test_tts ? DefaultAcousticModel() : paths.tts_model;
  tts_config.prompts_path = paths.voices;
  tts_config.synthesis_config = VoiceSynthesisConfig();
  // With no voices folder, kVoiceSampleText is spoken into work_dir/voices/<speaker in lower
  // case>.wav. For example, "Cora" gives "cora.wav", which is where the voice-sample store looks.
  if (paths.voices.empty()) {
    const fs::path voices = fs::path(work_dir) / "voices";
    fs::create_directories(voices);
    if (absl::Status spoken =
            SpeakToFile(kVoiceSampleText, (voices / VoiceSampleFile(paths.speaker)).string());
        !spoken.ok()) {
      return spoken;
    }
    tts_config.prompts_path = voices.string();
  }
  absl::StatusOr<std::unique_ptr<TTSInterface>> tts = TTSFactory().CreateTTS(tts_config);
  if (!tts.ok()) return tts.status();
  demo.models.tts = Share(*std::move(tts));

  // Runs after the chat model and the recogniser are loaded because it reads demo.models.llm,
  // test_llm and test_whisper.
  if (absl::Status added = AddConversationModels(paths, work_dir, demo); !added.ok()) return added;

  LocalVADConfig vad_config;
  // The VAD has no test variant: an empty path always means the default model and sets no flag.
  vad_config.model_path = paths.vad.empty() ? DefaultVadModel() : paths.vad;
  absl::StatusOr<std::unique_ptr<VADInterface>> vad = VADFactory().CreateVAD(vad_config);
  if (!vad.ok()) return vad.status();
  demo.models.vad = Share(*std::move(vad));
  return demo;
}

}  // namespace velkara::examples
