#include "graphs/node_stop_token.h"

#include <utility>

namespace velkara::graphs {
namespace node_stop_token_internal {

// What a scope installed: a source, whose token is made on demand, or else a token. The source
// is kept apart from the token: a plain pointer needs no per-thread construction or guard.
constinit thread_local NodeStopSource* installed_source = nullptr;

}  // namespace node_stop_token_internal

namespace {

using node_stop_token_internal::installed_source;

std::stop_token& InstalledToken() {
  thread_local std::stop_token token;
  return token;
}

}  // namespace

std::stop_token CurrentNodeStopToken() {
  if (installed_source != nullptr) return installed_source->GetToken();
  return InstalledToken();
}

std::stop_token NodeStopSource::GetToken() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!source_.has_value()) {
    source_.emplace();
    if (stop_requested_) source_->request_stop();
  }
  return source_->get_token();
}

void NodeStopSource::RequestStop() {
  std::optional<std::stop_source> source;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_requested_ = true;
    source = source_;
  }
  // Outside the lock: the stop callbacks of the tokens' holders run here and may ask for a token.
  if (source.has_value()) source->request_stop();
}

NodeStopTokenScope::NodeStopTokenScope(std::stop_token token)
    : previous_token_(std::exchange(InstalledToken(), std::move(token))),
      previous_source_(std::exchange(installed_source, nullptr)),
      swapped_token_(true) {}

NodeStopTokenScope::NodeStopTokenScope(NodeStopSource& source)
    : previous_source_(SwapNodeStopSource(&source)), swapped_token_(false) {}

NodeStopTokenScope::~NodeStopTokenScope() {
  installed_source = previous_source_;
  // A scope of a source leaves the token as it was.
  if (swapped_token_) InstalledToken() = std::move(previous_token_);
}

}  // namespace velkara::graphs
