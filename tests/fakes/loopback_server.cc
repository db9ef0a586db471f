#include "tests/fakes/loopback_server.h"

#include <chrono>
#include <utility>

#include "absl/status/status.h"

namespace velkara::testing {

absl::StatusOr<std::unique_ptr<LoopbackServer>> LoopbackServer::Create(
    const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    return absl::InternalError("Failed to start the loopback gRPC server.");
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(server), port));
}

LoopbackServer::LoopbackServer(std::unique_ptr<grpc::Server> server, int port)
    : server_(std::move(server)), port_(port) {}

LoopbackServer::~LoopbackServer() {
  // A deadline in the past cancels the calls still in progress, so that a handler holding a call
  // open (a scripted infinite delay) returns instead of blocking the shutdown.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

std::string LoopbackServer::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::shared_ptr<grpc::Channel> LoopbackServer::NewChannel() const {
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
  // Connected before the first call: the clients' per-call deadlines (two seconds for some) then
  // time the call, not the connection set-up of a loaded sanitizer build.
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return channel;
}

}  // namespace velkara::testing
