#ifndef VELKARA_EXAMPLES_VOICE_AGENT_DEMO_MODELS_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_DEMO_MODELS_H_

// The voice agent's models: tiny generated test models by default, real ones by path. Test models
// run the whole graph for real but mean nothing: the chat model answers with random words, the
// recogniser transcribes any speech as the same "w1001 w1002 ..." tokens, the acoustic model speaks
// a 440 Hz tone, the embedding model (a tiny BERT) has random weights and the safety weights are a
// placeholder that finds everything safe. So that the branches still do visible work, the test
// transcript is one of the phrases of an intent, and knowledge retrieval returns the closest facts
// whatever their score.
//
// Example:
//   DemoModelPaths paths;  // Empty fields: test models.
//   absl::StatusOr<DemoModels> models = LoadDemoModels(paths, work_dir);
//
// Thread-safety: plain functions; calls with different work folders may run at once.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "examples/voice_agent/voice_agent_graph.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/intents/intent_compiler_interface.h"
#include "library/primitives/memory/memory_snapshot.h"

namespace velkara::examples {

// Words the tiny recogniser hears in any speech.
inline constexpr int kTestTranscriptTokens = 4;

struct DemoModelPaths {
  // Empty: the test model. `llm` is a GGUF file or a model folder holding config.json.
  std::string llm;
  std::string whisper;
  // The acoustic model; tokens.json must lie beside it.
  std::string tts_model;
  std::string voices;
  std::string speaker = "Cora";
  std::string vad;
  // A GGUF embedding model (the safety checker's weights must fit its embedding size).
  std::string embedder;
  std::string safety_weights;
};

struct DemoModels {
  VoiceAgentModels models;
  // What the safety checker, the intents and the knowledge embed with.
  std::shared_ptr<const TextEmbedderInterface> embedder;
  std::string speaker;
  // Which ones are test models, for the demo to say.
  bool test_llm = false;
  bool test_whisper = false;
  bool test_tts = false;
  bool test_embedder = false;
  bool test_safety = false;
};

// The demo's knowledge, intents and the words the test recogniser hears.
inline constexpr char kDemoKnowledgeId[] = "knowledge/demo";
std::vector<std::string> DemoFacts();
std::vector<Intent> DemoIntents(bool test_recogniser);
std::string TestTranscript();
// Two goals on the demo's intents: welcoming the player (opened by "greet", closed by "farewell")
// and the lighthouse (opened by "ask_about_place").
std::vector<graphs::Goal> DemoGoals();
// The memory's settings: a rolling summary rewritten every turn, retrieved with the memories;
// `test_embedder` lowers the retrieval threshold as for knowledge.
MemoryCreationConfig DemoMemoryConfig(bool test_embedder);

// A safety weights file for embeddings of `embedding_dim` with one topic ("violence") whose score
// ignores the text: near 0 (always safe) or, with `always_unsafe`, near 1.
std::string PlaceholderSafetyWeights(int embedding_dim, bool always_unsafe);

// The folder of the synthetic acoustic model written at build time, and the Silero model of the
// dependency prefix.
std::string DefaultAcousticModel();
std::string DefaultVadModel();

// Checks that every named path exists: NotFound "No <what> at <path>." for the first that does
// not.
absl::Status CheckModelPaths(const DemoModelPaths& paths);

// Loads the named models and makes the others in `work_dir` (which must exist): the tiny chat
// model (context 2048), the tiny whisper model with a fixed transcript, a voice sample spoken by
// espeak-ng for the synthetic acoustic model, the tiny BERT embedder and placeholder safety
// weights; then builds the safety checker, the intent matcher, the knowledge and the memory over
// the embedder, and sets the demo's goals.
// The first failure is returned unchanged.
absl::StatusOr<DemoModels> LoadDemoModels(const DemoModelPaths& paths, const std::string& work_dir);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_DEMO_MODELS_H_
