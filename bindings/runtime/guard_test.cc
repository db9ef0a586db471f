/*
 * Tests the guard through four wrappers shaped like generated exports, one per kind of neutral
 * result: a number, a text, void and a status box. Each refusal body is first run directly to
 * record its dynamic type and message. It is then run through a wrapper, and both must match with
 * no ERROR logged. Absorbed bodies must give 0, "", nothing, or an Internal box registered under
 * the test kind, with exactly one ERROR line per wrapper in call order. A body that returns must
 * leave every result and the log untouched.
 */
#include "bindings/runtime/guard.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "bindings/runtime/ledger.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A kind used only by this test's boxes, so `Ledger::Recorded` can be compared against its
// address.
constexpr Kind kGuardStatusKind{41, 41, "Status"};

// Wrappers written as the generated exports are, one per kind of neutral result.
std::int32_t GuardedNumber(const std::function<void()>& body) {
  try {
    body();
    // 7 differs from the neutral 0, so an absorbed failure shows up in the result.
    return 7;
  } catch (...) {
    return Absorb<std::int32_t>("guarded_number");
  }
}

char* GuardedText(const std::function<void()>& body) {
  try {
    body();
    // A heap string the caller must `free`, just as an absorbed `EmptyText` result must be freed.
    return NewText("done");
  } catch (...) {
    return Absorb<char*>("guarded_text");
  }
}

void GuardedVoid(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // `Absorb` defaults to `void`, whose neutral result is nothing.
    Absorb("guarded_void");
  }
}

void* GuardedStatus(const std::function<void()>& body) {
  try {
    body();
    // Success gives nullptr, so a non-null box can only come from absorption.
    return nullptr;
  } catch (...) {
    return AbsorbAsStatus("guarded_status", kGuardStatusKind);
  }
}

struct ThrownFailure {
  const char* name;
  std::function<void()> body;
};

// The refusals leave a wrapper as the very failure the body threw, and nothing is logged.
TEST(GuardTest, RefusalsLeaveTheWrapperUnchanged) {
  // Each refusal is raised the way library code raises it: `value()` on an empty optional or a
  // failed `StatusOr`, and `json::parse` of the unbalanced text "{".
  const std::vector<ThrownFailure> refusals = {
      {"out_of_range", [] { RefuseIndex("vector index out of range"); }},
      {"length_error", [] { RefuseLength("vector::reserve"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"bad_optional_access", [] { (void)std::optional<int>().value(); }},
      {"BadStatusOrAccess", [] { (void)absl::StatusOr<int>(absl::InternalError("gone")).value(); }},
      {"LogicRefusal", [] { throw LogicRefusal("basic_string: construction from null"); }},
      {"json parse_error", [] { nlohmann::json parsed = nlohmann::json::parse("{"); }},
  };
  for (const ThrownFailure& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    std::string direct_type;
    std::string direct_what;
    try {
      refusal.body();
    } catch (const std::exception& e) {
      direct_type = typeid(e).name();
      direct_what = e.what();
    }
    // Makes sure the body really threw a `std::exception`; otherwise two empty strings would match
    // and the check below would pass with nothing tested.
    ASSERT_FALSE(direct_type.empty());
    // Capture starts after the direct run, so only the wrapper's logging is counted.
    testing::LogCapture logs;
    std::string guarded_type;
    std::string guarded_what;
    try {
      GuardedNumber(refusal.body);
    } catch (const std::exception& e) {
      guarded_type = typeid(e).name();
      guarded_what = e.what();
    }
    EXPECT_EQ(guarded_type, direct_type);
    EXPECT_EQ(guarded_what, direct_what);
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR), IsEmpty());
  }
}

// Anything else is absorbed: one ERROR line naming the export and the reason, and the neutral
// result of the wrapper's kind.
TEST(GuardTest, OtherFailuresGiveTheNeutralResultAndOneError) {
  const std::vector<ThrownFailure> absorbed = {
      {"misuse", [] { Refuse("the holder holds no value"); }},
      {"NULL address", [] { NotNull(static_cast<int*>(nullptr), "codes"); }},
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); }},
      {"not a standard exception", [] { throw 42; }},
  };
  // Parallel to `absorbed` by index. `NotNull` prefixes "NULL " to its `what`, giving "NULL
  // codes", and `throw 42` is no `std::exception`, so it falls to "unknown failure".
  const std::vector<std::string> reasons = {"the holder holds no value", "NULL codes",
                                            "disk on fire", "unknown failure"};
  for (std::size_t i = 0; i < absorbed.size(); ++i) {
    SCOPED_TRACE(absorbed[i].name);
    testing::LogCapture logs;
    EXPECT_EQ(GuardedNumber(absorbed[i].body), 0);
    char* text = GuardedText(absorbed[i].body);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);
    GuardedVoid(absorbed[i].body);
    void* box = GuardedStatus(absorbed[i].body);
    ASSERT_NE(box, nullptr);
    // The box must hold the same reason as the log line, with code Internal.
    EXPECT_EQ(*static_cast<absl::Status*>(box), absl::InternalError(reasons[i]));
    // The box was entered in the ledger under this test's kind, which is what lets the `Delete`
    // below release and destroy it.
    EXPECT_EQ(Ledger::Recorded(box), &kGuardStatusKind);
    Delete<absl::Status>("guarded_status_delete", box, kGuardStatusKind);
    // One line per wrapper, in call order, each prefixed with that wrapper's export name.
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
                ElementsAre("guarded_number: " + reasons[i], "guarded_text: " + reasons[i],
                            "guarded_void: " + reasons[i], "guarded_status: " + reasons[i]));
  }
}

// The success path: original results come back and nothing is logged.
TEST(GuardTest, ABodyThatReturnsIsUntouched) {
  testing::LogCapture logs;
  EXPECT_EQ(GuardedNumber([] {}), 7);
  char* text = GuardedText([] {});
  EXPECT_STREQ(text, "done");
  std::free(text);
  EXPECT_EQ(GuardedStatus([] {}), nullptr);
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR), IsEmpty());
}

}  // namespace
}  // namespace velkara::bindings
