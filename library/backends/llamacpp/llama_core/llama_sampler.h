#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_SAMPLER_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_SAMPLER_H_

// `LlamaSamplerInterface` picks the next token from the logits of the last decode;
// `LlamaSampler` is its llama.cpp form over a common-library sampler chain.
//
// Thread-safety: none; the owning backend calls it from its worker thread only.

#include <memory>

struct common_sampler;
struct llama_context;

namespace velkara::library {

class LlamaSamplerInterface {
 public:
  virtual ~LlamaSamplerInterface() = default;

  // The next token, chosen from the logits of batch entry `index` of the last decode. The token is
  // recorded as accepted, so the penalty stages see the generation's history.
  virtual int Sample(int index) = 0;
};

class LlamaSampler : public LlamaSamplerInterface {
 public:
  // `ctx` is borrowed and must outlive the sampler; neither argument may be null.
  LlamaSampler(llama_context* ctx,
               std::unique_ptr<common_sampler, void (*)(common_sampler*)> sampler);

  int Sample(int index) override;

 private:
  llama_context* const context_;
  const std::unique_ptr<common_sampler, void (*)(common_sampler*)> sampler_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_SAMPLER_H_
