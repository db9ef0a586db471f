/*
 * Forwards ggml back-end error messages into glog as ERROR lines without trailing line feeds,
 * ignoring other levels and null text.
 */
#include "library/backends/ggml_log.h"

#include <string>

#include "glog/logging.h"

namespace velkara::library {

void GgmlLogHook(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string message(text);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  LOG(ERROR) << message;
}

}  // namespace velkara::library
