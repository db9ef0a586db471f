// A small host program over the runtime foundation: lists the devices, then lets one token stream
// feed two consumers on two threads, each of which sees every token.
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphs/schema/data_stream.h"
#include "library/common/logging.h"
#include "library/core/hardware/device_registry.h"

namespace {

class TokenStream : public velkara::InputStream<std::string> {
 public:
  explicit TokenStream(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  bool HasNext() override { return next_ < tokens_.size(); }
  absl::StatusOr<std::string> Read() override {
    if (next_ >= tokens_.size()) return absl::OutOfRangeError("End of stream.");
    return tokens_[next_++];
  }

 private:
  std::vector<std::string> tokens_;
  std::size_t next_ = 0;
};

}  // namespace

int main() {
  velkara::InitLogging(0);
  absl::StatusOr<std::vector<velkara::Device>> devices =
      velkara::DeviceRegistry::GetInstance().GetAvailableDevices();
  if (!devices.ok()) {
    std::cerr << devices.status() << "\n";
    return 1;
  }
  for (const velkara::Device& device : *devices) std::cout << "device: " << device << "\n";

  auto tokens = std::make_shared<velkara::graphs::DataStream<std::string>>(
      std::make_shared<TokenStream>(std::vector<std::string>{"Hello", ",", " I", " am", " Velkara", "."}));
  std::vector<std::string> outputs(2);
  std::vector<std::thread> consumers;
  for (int i = 0; i < 2; ++i) {
    auto clone = std::static_pointer_cast<velkara::graphs::DataStream<std::string>>(tokens->Clone());
    consumers.emplace_back([clone, &out = outputs[i]] {
      auto stream = clone->stream();
      while (stream->HasNext()) out += stream->Read().value_or("?");
    });
  }
  for (auto& t : consumers) t.join();
  std::cout << "speech: " << outputs[0] << "\ntext:   " << outputs[1] << "\n";
  velkara::graphs::Error error(absl::UnavailableError("no route"));
  std::cout << error.ToString() << "\n";
  return 0;
}
