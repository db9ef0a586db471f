// Reply bodies of any shape through the whole line path of the remote LLM clients: a real transfer
// from a loopback server whose writes cut the body at places the input chooses, read by the
// reader with each endpoint's parser.
//
// Input: byte 0 picks the status (bit 0: 500 instead of 200) and bytes 1 to 3 the cut points (each
// a fraction of the body); the rest is the reply body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/cloud/velkara_llm_protocol.h"
#include "tests/fakes/loopback_http_server.h"

namespace {

using velkara::library::Chunk;
using velkara::library::HttpStreamReader;
using velkara::library::ParseVelkaraReplyLine;
using velkara::library::ResponseParser;
using velkara::library::VelkaraEndpoint;

class Parser : public ResponseParser {
 public:
  explicit Parser(VelkaraEndpoint endpoint) : endpoint_(endpoint) {}
  Chunk Parse(const std::string& line) const override {
    return ParseVelkaraReplyLine(endpoint_, line);
  }

 private:
  const VelkaraEndpoint endpoint_;
};

velkara::testing::LoopbackHttpServer& Server() {
  static velkara::testing::LoopbackHttpServer* const server =
      velkara::testing::LoopbackHttpServer::Create()->release();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::vector<std::size_t> cuts = {0};
  for (int i = 1; i <= 3; ++i) cuts.push_back(std::max(cuts.back(), body.size() * data[i] / 255));
  cuts.push_back(body.size());

  for (VelkaraEndpoint endpoint : {VelkaraEndpoint::kChat, VelkaraEndpoint::kCompletion}) {
    velkara::testing::HttpReply reply;
    reply.status = (data[0] & 1) != 0 ? 500 : 200;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      // An empty chunk would end a chunked body early.
      if (cuts[i + 1] > cuts[i])
        reply.writes.push_back({body.substr(cuts[i], cuts[i + 1] - cuts[i])});
    }
    Server().Enqueue(reply);
    auto reader =
        HttpStreamReader::Create(Server().url(), "{}", {}, std::make_unique<Parser>(endpoint));
    if (!reader.ok()) continue;
    while ((*reader)->HasNext()) {
      if (!(*reader)->Read().ok()) break;
    }
    (void)(*reader)->GetMetadata();
  }
  return 0;
}
