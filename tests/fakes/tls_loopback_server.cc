#include "tests/fakes/tls_loopback_server.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

// The current environment is handed to the child, so openssl runs with the same PATH and
// variables.
extern char** environ;

namespace velkara::testing {
namespace {

// Runs `argv` without a shell and returns its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers but does not write through them, and the list must end
  // with a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal counts as a failure (-1), like a spawn or wait error.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

absl::StatusOr<std::unique_ptr<TlsLoopbackServer>> TlsLoopbackServer::Create(
    const std::vector<grpc::Service*>& services, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string();
  const std::string cert = (dir / "cert.pem").string();
  // -nodes leaves the key unencrypted so the server reads it without a passphrase.
  if (RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                  "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1"}) != 0) {
    return absl::InternalError("openssl could not make a certificate.");
  }
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({ReadFile(key), ReadFile(cert)});
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick the port; BuildAndStart fills in `port` and leaves it 0 if binding
  // failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) return absl::InternalError("TLS server did not start.");
  return std::unique_ptr<TlsLoopbackServer>(new TlsLoopbackServer(std::move(server), port, cert));
}

TlsLoopbackServer::TlsLoopbackServer(std::unique_ptr<grpc::Server> server, int port,
                                     std::string certificate_path)
    : server_(std::move(server)), port_(port), certificate_path_(std::move(certificate_path)) {}

// A deadline of now cancels the calls still in progress instead of waiting for them.
TlsLoopbackServer::~TlsLoopbackServer() { server_->Shutdown(std::chrono::system_clock::now()); }

// An address literal needs no name resolution (c-ares keeps an allocation per lookup that the
// leak checker reports); the certificate names the address as well as "localhost".
std::string TlsLoopbackServer::target() const { return absl::StrCat("127.0.0.1:", port_); }

void TlsLoopbackServer::TrustAsDefaultRoots() const {
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", certificate_path_.c_str(), 1);
}

}  // namespace velkara::testing
