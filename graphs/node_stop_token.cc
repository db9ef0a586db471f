#include "graphs/node_stop_token.h"

#include <utility>

namespace velkara::graphs {
namespace {

std::stop_token& InstalledToken() {
  thread_local std::stop_token token;
  return token;
}

}  // namespace

std::stop_token CurrentNodeStopToken() { return InstalledToken(); }

NodeStopTokenScope::NodeStopTokenScope(std::stop_token token)
    : previous_(std::exchange(InstalledToken(), std::move(token))) {}

NodeStopTokenScope::~NodeStopTokenScope() { InstalledToken() = std::move(previous_); }

}  // namespace velkara::graphs
