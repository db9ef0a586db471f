#ifndef VELKARA_PROTOS_WIRE_TEST_UTIL_H_
#define VELKARA_PROTOS_WIRE_TEST_UTIL_H_

// Helpers for tests that compare messages with their exact wire bytes.
//
// Example:
//   EXPECT_EQ(Serialize(config), Bytes({0x08, 0x01}));

#include <initializer_list>
#include <string>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message_lite.h"
#include "gtest/gtest.h"

namespace velkara::testing {

// The bytes given as numbers 0 to 255.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The message's wire form; deterministic, so map entries come out sorted by key.
inline std::string Serialize(const google::protobuf::MessageLite& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

// Parses `bytes` into a new message of type `T`; fails the test if parsing fails.
template <typename T>
T Parse(const std::string& bytes) {
  T message;
  EXPECT_TRUE(message.ParseFromString(bytes)) << T::descriptor()->full_name();
  return message;
}

}  // namespace velkara::testing

#endif  // VELKARA_PROTOS_WIRE_TEST_UTIL_H_
