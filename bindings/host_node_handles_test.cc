// The handles a host node's callback is given (its input list, an input's holder, its result box)
// under every pattern a host may legally use them in, on both bridges: each is the host's own
// handle until it is freed once, from any thread and at any moment, and the values it holds are
// destroyed exactly when their last share goes.
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/graph_host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::IsEmpty;
using velkara::testing::LogCapture;

// The handles a callback is given (its input list, an input's holder, its result box) behave
// after the call as any handle: one it freed (on its own thread or another) is refused by a second
// delete, one it kept still holds its value and is freed once; and the next call's handles are
// whole again. Both kinds of node.
TEST(CustomNodeHandlesTest, ACallsHandlesAfterTheCall) {
  struct Case {
    const char* name;
    bool threaded;
    bool keep;
    bool free_elsewhere;  // Freed during the call by another thread.
  };
  const Case kCases[] = {{"freed in the call", false, false, false},
                         {"kept past the call", false, true, false},
                         {"threaded, freed in the call by another thread", true, false, true},
                         {"threaded, kept past the call", true, true, false}};
  constexpr char kRefused[] =
      "not a handle the host owns (already deleted or borrowed); left alone";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    void* list = nullptr;
    void* first = nullptr;
    void* box = nullptr;
    const auto free_all = [&] {
      velkara_StatusOr_SharedPtr_BaseData_delete(box);
      velkara_BaseData_delete(first);
      velkara_vector_SharedPtr_BaseData_delete(list);
    };
    const auto answer = [&](void* inputs, const std::function<void(void*)>& set) {
      list = inputs;
      first = velkara_vector_SharedPtr_BaseData_safe_get(list, 0);
      box = velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
          first);
      set(box);
      if (c.keep) return;
      if (c.free_elsewhere) {
        std::thread(free_all).join();
      } else {
        free_all();
      }
    };
    HostNode host{[&] { answer(velkara_CustomNodeProcessExecutor_GetLastInputs(), SetPlain); }};
    host.threaded_body = [&](std::int32_t id) {
      answer(velkara_CustomNodeThreadedProcessExecutor_GetInputs(id),
             [id](void* out) { velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, out); });
    };
    void* node = c.threaded ? ThreadedNode("n", host) : PlainNode("n", host);
    EXPECT_EQ(Process(node, "one"), "one");
    if (c.keep) {
      EXPECT_EQ(velkara_vector_SharedPtr_BaseData_size(list), 1u);
      EXPECT_EQ(TextOf(first), "one");
      ASSERT_TRUE(velkara_StatusOr_SharedPtr_BaseData_ok(box));
      void* value = velkara_StatusOr_SharedPtr_BaseData_value(box);
      EXPECT_EQ(TextOf(value), "one");
      velkara_BaseData_delete(value);
    }
    LogCapture logs;
    free_all();
    const std::vector<std::string> freed_again = {
        std::string("velkara_StatusOr_SharedPtr_BaseData_delete: ") + kRefused,
        std::string("velkara_BaseData_delete: ") + kRefused,
        std::string("velkara_vector_SharedPtr_BaseData_delete: ") + kRefused};
    if (c.keep) {
      EXPECT_THAT(logs.Messages(google::GLOG_ERROR), IsEmpty());
      free_all();
    }
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR), ::testing::ContainerEq(freed_again));
    host.body = [] { ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs())); };
    host.threaded_body = [](std::int32_t id) {
      void* box = TextBox(FirstText(velkara_CustomNodeThreadedProcessExecutor_GetInputs(id)));
      velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, box);
      velkara_StatusOr_SharedPtr_BaseData_delete(box);
    };
    EXPECT_EQ(Process(node, "two"), "two");
    velkara_CustomNodeWrapper_delete(node);
  }
}

// A text value whose destructor counts, so that a test sees when (and how often) it is destroyed.
class CountedText : public graphs::Text {
 public:
  CountedText(std::string text, std::atomic<int>& destroyed)
      : Text(std::move(text)), destroyed_(destroyed) {}
  ~CountedText() override { destroyed_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int>& destroyed_;
};

// What a handle is, for its `_delete`.
enum class Type { kList, kHolder, kBox };

void Free(void* handle, Type type) {
  switch (type) {
    case Type::kList:
      velkara_vector_SharedPtr_BaseData_delete(handle);
      return;
    case Type::kHolder:
      velkara_BaseData_delete(handle);
      return;
    case Type::kBox:
      velkara_StatusOr_SharedPtr_BaseData_delete(handle);
      return;
  }
}

// The text a handle shows: a list's first element, a holder's value or a box's value.
std::string Read(void* handle, Type type) {
  switch (type) {
    case Type::kList:
      return FirstText(velkara_vector_SharedPtr_BaseData_copy(handle));
    case Type::kHolder:
      return TextOf(handle);
    case Type::kBox: {
      void* value = velkara_StatusOr_SharedPtr_BaseData_value(handle);
      std::string text = TextOf(value);
      velkara_BaseData_delete(value);
      return text;
    }
  }
  return "";
}

// The handles a callback makes from its input list `list`: the holder of its first input, and a
// box of that value, set as the call's output with `set`.
struct Given {
  void* list;
  void* first;
  void* box;
};
Given AnswerWithFirst(void* list, const std::function<void(void*)>& set) {
  void* first = velkara_vector_SharedPtr_BaseData_safe_get(list, 0);
  void* box =
      velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
          first);
  set(box);
  return {list, first, box};
}

// A handle the host holds past the call.
struct Held {
  void* handle;
  Type type;
  std::string text;  // What it shows after the call.
  // Read and freed after the call on another thread rather than the test's.
  bool elsewhere = false;
};

// One call of a host node, as its callback sees it.
struct Call {
  void* caller;  // The list the host passed to the call.
  void* list;    // The call's input list.
  void* first;   // The holder of its first input.
  void* box;     // The box the output was set from.
  // The handles the pattern took over (kept, freed or handed on); the callback frees the rest.
  std::set<void*> taken;
  // Threads the pattern starts, joined after the call has ended.
  std::vector<std::thread>* later;
  // Counted down as the callback's last act: a thread waiting on it acts while the call ends.
  std::latch* ending;
  std::atomic<int>* destroyed;
  // A new list of the call's inputs, asked for again.
  std::function<void*()> inputs;

  void FreeOnAnotherThreadAsTheCallEnds() {
    taken.insert({list, first, box});
    later->emplace_back([list = list, first = first, box = box, ending = ending] {
      ending->wait();
      EXPECT_EQ(Read(list, Type::kList), "in");
      EXPECT_EQ(TextOf(first), "in");
      Free(box, Type::kBox);
      Free(first, Type::kHolder);
      Free(list, Type::kList);
    });
  }
};

// Every pattern on both bridges. Checks: what each handle shows during and after the call, the
// shares that outlive the call, no handle refused, and the value destroyed exactly once, only when
// the last handle holding it goes (AddressSanitizer sees any read of it after that).
TEST(CustomNodeHandlesTest, InputsChangedSharedOrKeptByTheCallback) {
  struct Pattern {
    const char* name;
    // Runs in the callback once it has read its inputs and set its output; returns what the host
    // keeps past the call.
    std::function<std::vector<Held>(Call&)> body;
    // The caller's list still holds the value after the call.
    bool caller_keeps;
    // The value's shares after the call besides the caller's.
    long kept_shares;
  };
  const auto push = [](void* list, const char* text) {
    void* value = velkara_Text_new_std_string(text);
    velkara_vector_SharedPtr_BaseData_push_back(list, value);
    velkara_Text_delete(value);
  };
  // A node run from inside the callback, on the callback's list, keeping its own input list.
  void* inner_kept = nullptr;
  HostNode inner{[&] {
    inner_kept = velkara_CustomNodeProcessExecutor_GetLastInputs();
    ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs()));
  }};
  void* inner_node = PlainNode("inner", inner);
  const Pattern kPatterns[] = {
      {"the caller's list cleared after the inputs were read",
       [](Call& c) {
         velkara_vector_SharedPtr_BaseData_clear(c.caller);
         EXPECT_EQ(c.destroyed->load(), 0);
         EXPECT_EQ(Read(c.list, Type::kList), "in");
         EXPECT_EQ(TextOf(c.first), "in");
         return std::vector<Held>{};
       },
       false, 0},
      {"the caller's list set after the inputs were read, the inputs kept",
       [&](Call& c) {
         void* value = velkara_Text_new_std_string("other");
         velkara_vector_SharedPtr_BaseData_set(c.caller, 0, value);
         velkara_Text_delete(value);
         EXPECT_EQ(c.destroyed->load(), 0);
         EXPECT_EQ(Read(c.list, Type::kList), "in");
         return std::vector<Held>{{c.list, Type::kList, "in"}, {c.first, Type::kHolder, "in"}};
       },
       false, 2},
      {"the caller's list freed after the inputs were read, the inputs read again and kept",
       [](Call& c) {
         velkara_vector_SharedPtr_BaseData_delete(c.caller);
         c.caller = nullptr;
         EXPECT_EQ(c.destroyed->load(), 0);
         EXPECT_EQ(FirstText(c.inputs()), "in");
         return std::vector<Held>{{c.list, Type::kList, "in"}};
       },
       false, 1},
      {"the caller's list cleared, the inputs freed on another thread after the call",
       [](Call& c) {
         velkara_vector_SharedPtr_BaseData_clear(c.caller);
         return std::vector<Held>{{c.list, Type::kList, "in", true},
                                  {c.first, Type::kHolder, "in", true}};
       },
       false, 2},
      {"the list passed to a nested call that keeps its own list",
       [&](Call& c) {
         EXPECT_EQ(Outcome(velkara_CustomNodeWrapper_Process(inner_node, c.list)), "in");
         return std::vector<Held>{{inner_kept, Type::kList, "in"}};
       },
       true, 1},
      {"the list pushed to and kept",
       [&](Call& c) {
         push(c.list, "extra");
         EXPECT_EQ(velkara_vector_SharedPtr_BaseData_size(c.list), 2u);
         return std::vector<Held>{{c.list, Type::kList, "in"}};
       },
       true, 1},
      {"the list's element replaced and kept",
       [](Call& c) {
         void* value = velkara_Text_new_std_string("new");
         velkara_vector_SharedPtr_BaseData_set(c.list, 0, value);
         velkara_Text_delete(value);
         return std::vector<Held>{{c.list, Type::kList, "new"}};
       },
       true, 0},
      {"the list cleared and freed, the holder kept",
       [](Call& c) {
         velkara_vector_SharedPtr_BaseData_clear(c.list);
         EXPECT_EQ(velkara_vector_SharedPtr_BaseData_size(c.list), 0u);
         Free(c.list, Type::kList);
         c.taken.insert(c.list);
         return std::vector<Held>{{c.first, Type::kHolder, "in"}};
       },
       true, 1},
      {"the list reserved and kept",
       [](Call& c) {
         velkara_vector_SharedPtr_BaseData_reserve(c.list, 100);
         return std::vector<Held>{{c.list, Type::kList, "in"}};
       },
       true, 1},
      {"the holder pushed into another list, which is kept",
       [](Call& c) {
         void* other = velkara_vector_SharedPtr_BaseData_new();
         velkara_vector_SharedPtr_BaseData_push_back(other, c.first);
         return std::vector<Held>{{other, Type::kList, "in"}};
       },
       true, 1},
      {"the list and holder read on another thread during the call, then kept",
       [](Call& c) {
         std::thread([&] {
           EXPECT_EQ(Read(c.list, Type::kList), "in");
           EXPECT_EQ(TextOf(c.first), "in");
         }).join();
         return std::vector<Held>{{c.list, Type::kList, "in"}, {c.first, Type::kHolder, "in"}};
       },
       true, 2},
      {"the list, holder and box freed on another thread during the call",
       [](Call& c) {
         std::thread([&] {
           Free(c.box, Type::kBox);
           Free(c.first, Type::kHolder);
           Free(c.list, Type::kList);
         }).join();
         c.taken.insert({c.list, c.first, c.box});
         return std::vector<Held>{};
       },
       true, 0},
      {"the list, holder and box read and freed on another thread as the call ends",
       [](Call& c) {
         c.FreeOnAnotherThreadAsTheCallEnds();
         return std::vector<Held>{};
       },
       true, 0},
      {"the caller's list cleared, the inputs freed on another thread as the call ends",
       [](Call& c) {
         velkara_vector_SharedPtr_BaseData_clear(c.caller);
         c.FreeOnAnotherThreadAsTheCallEnds();
         return std::vector<Held>{};
       },
       false, 0},
      {"the list, holder and box kept, read and freed on another thread after the call",
       [](Call& c) {
         return std::vector<Held>{{c.list, Type::kList, "in", true},
                                  {c.first, Type::kHolder, "in", true},
                                  {c.box, Type::kBox, "in", true}};
       },
       true, 3},
      {"the output box kept",
       [](Call& c) {
         return std::vector<Held>{{c.box, Type::kBox, "in"}};
       },
       true, 1},
  };
  for (const bool threaded : {false, true}) {
    for (const Pattern& p : kPatterns) {
      SCOPED_TRACE(std::string(p.name) + (threaded ? ", threaded" : ", plain"));
      std::atomic<int> destroyed{0};
      std::vector<std::thread> later;
      std::latch ending(1);
      std::vector<Held> held;
      void* caller = velkara_vector_SharedPtr_BaseData_new();
      std::weak_ptr<graphs::BaseData> input;
      {
        // The value enters through a holder the interface never handed out: a borrowed address.
        std::shared_ptr<graphs::BaseData> value = std::make_shared<CountedText>("in", destroyed);
        input = value;
        velkara_vector_SharedPtr_BaseData_push_back(caller, &value);
      }
      const auto answer = [&](const std::function<void*()>& inputs,
                              const std::function<void(void*)>& set) {
        void* list = inputs();
        const Given given = AnswerWithFirst(list, set);
        Call c{caller, list, given.first, given.box, {}, &later, &ending, &destroyed, inputs};
        held = p.body(c);
        caller = c.caller;  // Null once the pattern has freed it.
        for (const Held& h : held) c.taken.insert(h.handle);
        if (c.taken.count(c.box) == 0) Free(c.box, Type::kBox);
        if (c.taken.count(c.first) == 0) Free(c.first, Type::kHolder);
        if (c.taken.count(c.list) == 0) Free(c.list, Type::kList);
        ending.count_down();
      };
      HostNode host{[&] { answer(velkara_CustomNodeProcessExecutor_GetLastInputs, SetPlain); }};
      host.threaded_body = [&](std::int32_t id) {
        answer([id] { return velkara_CustomNodeThreadedProcessExecutor_GetInputs(id); },
               [id](void* out) { velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, out); });
      };
      void* node = threaded ? ThreadedNode("n", host) : PlainNode("n", host);
      LogCapture logs;
      EXPECT_EQ(Outcome(velkara_CustomNodeWrapper_Process(node, caller)), "in");
      for (std::thread& t : later) t.join();
      if (p.caller_keeps) {
        EXPECT_EQ(Read(caller, Type::kList), "in");
        EXPECT_EQ(velkara_vector_SharedPtr_BaseData_size(caller), 1u);
      }
      EXPECT_EQ(input.use_count(), (p.caller_keeps ? 1 : 0) + p.kept_shares);
      EXPECT_EQ(destroyed.load(), input.expired() ? 1 : 0);
      for (const Held& h : held) {
        const auto read_and_free = [&] {
          EXPECT_EQ(Read(h.handle, h.type), h.text);
          Free(h.handle, h.type);
        };
        if (h.elsewhere) {
          std::thread(read_and_free).join();
        } else {
          read_and_free();
        }
      }
      EXPECT_EQ(destroyed.load(), p.caller_keeps ? 0 : 1);
      velkara_vector_SharedPtr_BaseData_delete(caller);
      EXPECT_EQ(destroyed.load(), 1);
      EXPECT_THAT(logs.Messages(google::GLOG_ERROR), IsEmpty());
      velkara_CustomNodeWrapper_delete(node);
    }
  }
  velkara_CustomNodeWrapper_delete(inner_node);
}

// A new list holding one new counted value, as a host passes to a call.
void* CallerList(std::atomic<int>& destroyed) {
  void* caller = velkara_vector_SharedPtr_BaseData_new();
  std::shared_ptr<graphs::BaseData> value = std::make_shared<CountedText>("in", destroyed);
  velkara_vector_SharedPtr_BaseData_push_back(caller, &value);
  return caller;
}

// A node of either bridge whose callback calls `answer(inputs, set)`.
void* AnsweringNode(bool threaded, HostNode& host,
                    std::function<void(void*, const std::function<void(void*)>&)> answer) {
  host.body = [answer] { answer(velkara_CustomNodeProcessExecutor_GetLastInputs(), SetPlain); };
  host.threaded_body = [answer](std::int32_t id) {
    answer(velkara_CustomNodeThreadedProcessExecutor_GetInputs(id),
           [id](void* out) { velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, out); });
  };
  return threaded ? ThreadedNode("n", host) : PlainNode("n", host);
}

// One hand-off at a time from the callback to a freeing thread. Each side spins a little before it
// sleeps: an awake freer frees the handles while the call ends, and on a loaded machine a waiting
// side costs no time slice per round.
class HandOff {
 public:
  // Waits for the slot to be empty, then fills it.
  void Give(Given* given) {
    Await([&] {
      Given* empty = nullptr;
      return slot_.compare_exchange_strong(empty, given, std::memory_order_acq_rel);
    });
    Notify();
  }
  // The next hand-off, or null once `Finish` was called and nothing is left.
  Given* Take() {
    Given* taken = nullptr;
    Await([&] {
      taken = slot_.exchange(nullptr, std::memory_order_acq_rel);
      return taken != nullptr || done_.load(std::memory_order_acquire);
    });
    if (taken == nullptr) taken = slot_.exchange(nullptr, std::memory_order_acq_rel);
    Notify();
    return taken;
  }
  void Finish() {
    done_.store(true, std::memory_order_release);
    Notify();
  }

 private:
  template <typename Ready>
  void Await(Ready ready) {
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, ready);
  }
  // Taking the lock orders the change before a waiter's next look, so no wake-up is lost.
  void Notify() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }

  std::atomic<Given*> slot_{nullptr};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The callback passes its list, holder and box to another thread, which frees them at once while
// the call ends, call after call: no free is refused, and every value is destroyed once.
TEST(CustomNodeHandlesTest, HandlesFreedByAnotherThreadAsTheCallEnds) {
  const int rounds = SanitizerScaledRounds(20000);
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "plain");
    std::atomic<int> destroyed{0};
    HandOff hand_off;
    int freed = 0;
    LogCapture logs;
    std::thread freer([&] {
      while (Given* handoff = hand_off.Take()) {
        Free(handoff->box, Type::kBox);
        Free(handoff->first, Type::kHolder);
        Free(handoff->list, Type::kList);
        delete handoff;
        ++freed;
      }
    });
    HostNode host;
    void* node = AnsweringNode(threaded, host, [&](void* list, const auto& set) {
      hand_off.Give(new Given(AnswerWithFirst(list, set)));
    });
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
      void* caller = CallerList(destroyed);
      answered += Outcome(velkara_CustomNodeWrapper_Process(node, caller)) == "in" ? 1 : 0;
      velkara_vector_SharedPtr_BaseData_delete(caller);
    }
    hand_off.Finish();
    freer.join();
    EXPECT_EQ(answered, rounds);
    EXPECT_EQ(freed, rounds);
    EXPECT_EQ(destroyed.load(), rounds);
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR), IsEmpty());
    velkara_CustomNodeWrapper_delete(node);
  }
}

// Two threads free one handle at the same moment: the callback's own thread and another during the
// call, two others after it. One free goes through and the other is refused with one ERROR line;
// the value is destroyed once.
TEST(CustomNodeHandlesTest, OfTwoFreesOfOneHandleAtOnceOneGoesThrough) {
  const int rounds = SanitizerScaledRounds(300);
  const auto free_twice_at_once = [](void* handle, Type type, bool here) {
    std::barrier both(2);
    const auto free = [&] {
      both.arrive_and_wait();
      Free(handle, type);
    };
    std::thread other(free);
    if (here) {
      free();
    } else {
      std::thread(free).join();
    }
    other.join();
  };
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "plain");
    std::atomic<int> destroyed{0};
    LogCapture logs;
    void* kept = nullptr;
    HostNode host;
    void* node = AnsweringNode(threaded, host, [&](void* list, const auto& set) {
      const Given given = AnswerWithFirst(list, set);
      free_twice_at_once(given.box, Type::kBox, true);
      free_twice_at_once(given.first, Type::kHolder, true);
      kept = list;
    });
    for (int i = 0; i < rounds; ++i) {
      void* caller = CallerList(destroyed);
      EXPECT_EQ(Outcome(velkara_CustomNodeWrapper_Process(node, caller)), "in");
      velkara_vector_SharedPtr_BaseData_delete(caller);
      EXPECT_EQ(destroyed.load(), i);  // The kept list still holds it.
      free_twice_at_once(kept, Type::kList, false);
      EXPECT_EQ(destroyed.load(), i + 1);
    }
    const std::vector<std::string> errors = logs.Messages(google::GLOG_ERROR);
    EXPECT_EQ(errors.size(), 3u * rounds);
    EXPECT_THAT(errors, ::testing::Each(::testing::HasSubstr("not a handle the host owns")));
    velkara_CustomNodeWrapper_delete(node);
  }
}

}  // namespace
}  // namespace velkara::bindings
