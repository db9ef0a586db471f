#ifndef VELKARA_TESTS_FAKES_LOOPBACK_LLM_ENDPOINT_H_
#define VELKARA_TESTS_FAKES_LOOPBACK_LLM_ENDPOINT_H_

// A test fixture that points the remote LLM clients at a fresh loopback HTTP server for each test
// and puts the caller's endpoint back afterwards. Link velkara_test_http_server and velkara_common.
//
// Example:
//   class MyRemoteTest : public velkara::testing::LoopbackLlmEndpointTest {};
//   TEST_F(MyRemoteTest, Answers) { server_->Enqueue(NdjsonReply({CompletionTextLine("hi")})); }

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/llm/cloud/velkara_llm_protocol.h"
#include "tests/fakes/loopback_http_server.h"

namespace velkara::testing {

class LoopbackLlmEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = LoopbackHttpServer::Create();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    saved_endpoint_ = library::GetEnvVar(library::kVelkaraHttpEndpointVariable);
    library::SetEnvVar(library::kVelkaraHttpEndpointVariable, server_->url());
  }

  void TearDown() override {
    if (saved_endpoint_.has_value()) {
      library::SetEnvVar(library::kVelkaraHttpEndpointVariable, *saved_endpoint_);
    } else {
      unsetenv(library::kVelkaraHttpEndpointVariable);
    }
  }

  std::unique_ptr<LoopbackHttpServer> server_;

 private:
  std::optional<std::string> saved_endpoint_;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_LOOPBACK_LLM_ENDPOINT_H_
