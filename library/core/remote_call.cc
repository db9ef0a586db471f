/*
 * Builds what every remote gRPC call needs: a TLS channel whose target an environment variable can
 * override, and a per-call context that carries the API key and a deadline.
 */
#include "library/core/remote_call.h"

#include "library/common/os_utils.h"
#include "protos/grpc_deadline.h"

namespace velkara::library {

std::shared_ptr<grpc::Channel> CreateRemoteServiceChannel(const std::string& default_endpoint) {
  const std::shared_ptr<grpc::ChannelCredentials> credentials =
      grpc::SslCredentials(grpc::SslCredentialsOptions());
  // An endpoint variable that is set wins even when empty.
  const std::string target = GetEnvVar(env::kVelkaraEndpoint).value_or(default_endpoint);
  return grpc::CreateChannel(target, credentials);
}

std::unique_ptr<grpc::ClientContext> NewRemoteCallContext(const std::string& api_key,
                                                          absl::Duration timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("authorization", "Basic " + api_key);
  // An absolute deadline, so the timeout counts from when the context is made, not from when the
  // call starts.
  context->set_deadline(TimeToGprTimespec(absl::Now() + timeout));
  return context;
}

}  // namespace velkara::library
