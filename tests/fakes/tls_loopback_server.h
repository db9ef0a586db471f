#ifndef VELKARA_TESTS_FAKES_TLS_LOOPBACK_SERVER_H_
#define VELKARA_TESTS_FAKES_TLS_LOOPBACK_SERVER_H_

// A gRPC server on 127.0.0.1 that speaks TLS with a self-signed certificate (for "localhost" and
// 127.0.0.1) made when it starts, so that clients' TLS channel paths can be tested. Clients trust
// it once `TrustAsDefaultRoots` has pointed gRPC's default root certificates at it; gRPC reads them
// at the first TLS channel of the process, so such a test runs in a process of its own.
//
// Example:
//   FakeTextToSpeechService service;
//   std::unique_ptr<TlsLoopbackServer> server = *TlsLoopbackServer::Create({&service}, dir);
//   server->TrustAsDefaultRoots();
//   SetEnvVar("VELKARA_ENDPOINT", server->target());

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace velkara::testing {

class TlsLoopbackServer {
 public:
  // Makes a key and certificate in `dir` (with the openssl program) and starts a server for
  // `services`, which it does not own and which must outlive it.
  static absl::StatusOr<std::unique_ptr<TlsLoopbackServer>> Create(
      const std::vector<grpc::Service*>& services, const std::filesystem::path& dir);

  ~TlsLoopbackServer();

  // "127.0.0.1:<port>".
  std::string target() const;

  // Makes gRPC's default root certificates this server's certificate.
  void TrustAsDefaultRoots() const;

 private:
  TlsLoopbackServer(std::unique_ptr<grpc::Server> server, int port, std::string certificate_path);

  const std::unique_ptr<grpc::Server> server_;
  const int port_;
  const std::string certificate_path_;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_TLS_LOOPBACK_SERVER_H_
