#include "library/backends/llamacpp/llama_core/llama_sampler.h"

#include "glog/logging.h"
#include "llama.h"
#include "sampling.h"

namespace velkara::library {

LlamaSampler::LlamaSampler(llama_context* ctx,
                           std::unique_ptr<common_sampler, void (*)(common_sampler*)> sampler)
    : context_(ctx), sampler_(std::move(sampler)) {
  CHECK(context_ != nullptr) << "ctx";
  CHECK(sampler_ != nullptr) << "sampler";
}

int LlamaSampler::Sample(int index) {
  const llama_token token =
      common_sampler_sample(sampler_.get(), context_, index, /*grammar_first=*/false);
  // Without this the repetition, frequency and presence penalties never see a generated token.
  common_sampler_accept(sampler_.get(), token, /*accept_grammar=*/true);
  return token;
}

}  // namespace velkara::library
