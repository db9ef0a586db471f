#ifndef VELKARA_TESTS_FAKES_LOOPBACK_SERVER_H_
#define VELKARA_TESTS_FAKES_LOOPBACK_SERVER_H_

// A real gRPC server on 127.0.0.1 with a port chosen by the system, serving the given services
// (usually the fake remote services of this folder) over an insecure channel.
//
// Example:
//   FakeEmbeddingService service;  // Must outlive the server.
//   auto server = LoopbackServer::Create({&service});
//   auto stub = EmbeddingService::NewStub((*server)->NewChannel());
//
// Thread safety: all methods are thread-safe. Destroying the server cancels the calls still in
// progress and waits for their handlers to return.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace velkara::testing {

class LoopbackServer {
 public:
  // Starts a server for `services`, which it does not own and which must outlive it. Returns
  // Internal if the server cannot start.
  static absl::StatusOr<std::unique_ptr<LoopbackServer>> Create(
      const std::vector<grpc::Service*>& services);

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  int port() const { return port_; }

  // "127.0.0.1:<port>".
  std::string target() const;

  // A new insecure channel to the server, connected (or after a minute, still connecting).
  std::shared_ptr<grpc::Channel> NewChannel() const;

 private:
  LoopbackServer(std::unique_ptr<grpc::Server> server, int port);

  const std::unique_ptr<grpc::Server> server_;
  const int port_;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_LOOPBACK_SERVER_H_
