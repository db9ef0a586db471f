// `SttV1Client::Create`'s TLS channel against a loopback TLS server whose self-signed "localhost"
// certificate is made by the test and trusted as gRPC's default root certificates.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/speech/stt/cloud/stt_v1_client.h"
#include "tests/fakes/fake_speech_to_text_service.h"

extern char** environ;

namespace velkara::library {
namespace {

namespace stt = ::ai::velkara::speech_to_text::v1alpha;
using ::testing::Optional;

// Runs `argv` without a shell and returns its exit status.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SttV1ClientTlsTest, CreateSpeaksTlsToTheConfiguredEndpoint) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / "stt_v1_client_tls_test";
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string();
  const std::string cert = (dir / "cert.pem").string();
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1"}),
            0);

  testing::FakeSpeechToTextService service;
  stt::StreamTranscribeResponse response;
  stt::TranscriptionResult* result = response.add_transcription_results();
  result->add_alternatives()->set_transcript("over tls");
  result->set_is_final(true);
  service.stream_transcribe.Enqueue({.responses = {response}});

  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({ReadFile(key), ReadFile(cert)});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(port, 0);

  // gRPC reads its default roots once, at the first TLS channel of the process.
  SetEnvVar("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", cert);
  // An address literal needs no name resolution (c-ares keeps an allocation per lookup that the
  // leak checker reports); the certificate names the address as well as "localhost".
  SetEnvVar(env::kVelkaraEndpoint, "127.0.0.1:" + std::to_string(port));
  absl::StatusOr<std::unique_ptr<SttV1Client>> client = SttV1Client::Create("tls-key", {});
  ASSERT_TRUE(client.ok()) << client.status();
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream = (*client)->RecognizeSpeech(
      AudioChunk{.data = std::vector<float>(1600, 0.1f), .sample_rate = 16000}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->HasNext());
  absl::StatusOr<std::string> transcript = (*stream)->Read();
  ASSERT_TRUE(transcript.ok()) << transcript.status();
  EXPECT_EQ(*transcript, "over tls");
  EXPECT_THAT(service.stream_transcribe.calls().at(0).Metadata("authorization"),
              Optional(std::string("Basic tls-key")));

  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace velkara::library
