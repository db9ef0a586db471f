/*
 * Exercises the map and set operations on their edge cases: NULL keys and values read as empty
 * strings, and missing ordered-map keys are refused with std::out_of_range. Node sets compare by
 * address, with NULL as a member. Lookups insert defaults, and SetItem copies a value even when it
 * is borrowed from the same map while insertions move the map's entries.
 */
#include "bindings/runtime/map_ops.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "absl/strings/str_cat.h"
#include "graphs/compiled_graph.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "gtest/gtest.h"

namespace velkara::bindings {
namespace {

// A node whose processing gives a null result, giving the tests real node objects to share and
// compare.
class IdleNode : public graphs::Node {
 public:
  explicit IdleNode(const std::string& id) : Node(id, std::nullopt) {}
  absl::StatusOr<std::shared_ptr<graphs::BaseData>> Process(
      const std::vector<std::shared_ptr<graphs::BaseData>>&) const override {
    return nullptr;
  }
};

using NodeSet = HashSetOps<SharedMember<graphs::Node>>;
using StringSets = HashMapOps<CopiedValue<absl::flat_hash_set<std::string>>>;
using Nodes = HashMapOps<SharedValue<graphs::Node>>;
using Loops = HashMapOps<CopiedValue<graphs::Loop>>;

TEST(OrderedMapOpsTest, RefusesMissingKeysAndReadsNullAsTheEmptyKey) {
  std::unique_ptr<OrderedMapOps::Map> m(OrderedMapOps::New());
  OrderedMapOps::Set(*m, nullptr, "under empty");
  OrderedMapOps::Set(*m, "k", "first");
  // A NULL value is stored as the empty string and replaces "first" under the same key, so the
  // size stays 2.
  OrderedMapOps::Set(*m, "k", nullptr);
  EXPECT_EQ(OrderedMapOps::Size(*m), 2u);
  char* value = OrderedMapOps::Get(*m, "");
  EXPECT_STREQ(value, "under empty");
  std::free(value);
  value = OrderedMapOps::Get(*m, "k");
  EXPECT_STREQ(value, "");
  std::free(value);

  // Get and Del of a missing key must each throw "key not found" and leave both entries in place.
  for (auto op : {+[](OrderedMapOps::Map& m) { std::free(OrderedMapOps::Get(m, "missing")); },
                  +[](OrderedMapOps::Map& m) { OrderedMapOps::Del(m, "missing"); }}) {
    try {
      op(*m);
      ADD_FAILURE() << "no refusal";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "key not found");
    }
    EXPECT_EQ(OrderedMapOps::Size(*m), 2u);
  }
  std::unique_ptr<OrderedMapOps::Map> copy(OrderedMapOps::Copy(*m));
  // Copy made an independent map: removing the empty key from the copy leaves it in the original.
  OrderedMapOps::Del(*copy, nullptr);
  EXPECT_TRUE(OrderedMapOps::HasKey(*m, nullptr));
  EXPECT_FALSE(OrderedMapOps::HasKey(*copy, ""));
}

TEST(HashSetOpsTest, NodesAreMembersByIdentityAndNullIsAMember) {
  std::unique_ptr<NodeSet::Set> s(NodeSet::New());
  std::shared_ptr<graphs::Node> node = std::make_shared<IdleNode>("same");
  std::shared_ptr<graphs::Node> second_holder = node;
  std::shared_ptr<graphs::Node> twin = std::make_shared<IdleNode>("same");
  NodeSet::Add(*s, &node);
  NodeSet::Add(*s, &second_holder);
  EXPECT_EQ(NodeSet::Size(*s), 1u);
  EXPECT_TRUE(NodeSet::Contains(*s, &second_holder));
  // twin has the same id but is another object, so identity comparison does not find it.
  EXPECT_FALSE(NodeSet::Contains(*s, &twin));
  EXPECT_FALSE(NodeSet::Contains(*s, nullptr));
  NodeSet::Add(*s, nullptr);
  EXPECT_EQ(NodeSet::Size(*s), 2u);
  EXPECT_TRUE(NodeSet::Contains(*s, nullptr));
  NodeSet::Clear(*s);
  EXPECT_TRUE(NodeSet::Empty(*s));
  // Clear dropped the set's share, leaving only node and second_holder.
  EXPECT_EQ(node.use_count(), 2);
}

// Reading an absent key inserts the policy's default: an empty set, an empty shared reference
// behind a real slot, or a value-initialised loop.
TEST(HashMapOpsTest, GetItemInsertsTheFamilysDefault) {
  std::unique_ptr<StringSets::Map> sets(StringSets::New());
  EXPECT_TRUE(StringSets::GetItem(*sets, "a")->empty());
  std::unique_ptr<Nodes::Map> nodes(Nodes::New());
  std::shared_ptr<graphs::Node>* slot = Nodes::GetItem(*nodes, nullptr);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, nullptr);
  EXPECT_TRUE(Nodes::Contains(*nodes, ""));
  std::unique_ptr<Loops::Map> loops(Loops::New());
  graphs::Loop* loop = Loops::GetItem(*loops, "entry");
  EXPECT_EQ(loop->entry_node_id, "");
  EXPECT_TRUE(loop->loop_paths.empty());
  EXPECT_EQ(Loops::Size(*loops), 1u);
}

TEST(HashMapOpsTest, SettingTheStoredValueChangesNothing) {
  std::unique_ptr<StringSets::Map> sets(StringSets::New());
  auto* stored = StringSets::GetItem(*sets, "a");
  stored->insert("member");
  // Passing the stored value's own address takes the early return, so the set is not assigned onto
  // itself.
  StringSets::SetItem(*sets, "a", stored);
  EXPECT_EQ(StringSets::GetItem(*sets, "a"), stored);
  EXPECT_TRUE(stored->contains("member"));

  std::unique_ptr<Loops::Map> loops(Loops::New());
  graphs::Loop host{"entry", {{"closing", {"x"}}}};
  Loops::SetItem(*loops, "entry", &host);
  host.entry_node_id = "changed";
  // The map holds a copy, so changing the host's record afterwards does not reach it.
  EXPECT_EQ(Loops::GetItem(*loops, "entry")->entry_node_id, "entry");
}

TEST(HashMapOpsTest, AValueBorrowedFromTheSameMapSurvivesTheInsertionOfANewKey) {
  std::unique_ptr<StringSets::Map> sets(StringSets::New());
  StringSets::GetItem(*sets, "source")->insert(std::string(64, 'm'));
  // Enough new keys that some insertion moves every entry of the table.
  for (int i = 0; i < 100; ++i) {
    // The value is borrowed from this map; SetItem copies it before emplacing, so moving entries
    // cannot leave it reading freed memory.
    StringSets::SetItem(*sets, absl::StrCat("key", i).c_str(),
                        StringSets::GetItem(*sets, "source"));
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(
        StringSets::GetItem(*sets, absl::StrCat("key", i).c_str())->contains(std::string(64, 'm')));
  }

  std::unique_ptr<Nodes::Map> nodes(Nodes::New());
  *Nodes::GetItem(*nodes, "source") = std::make_shared<IdleNode>("n");
  for (int i = 0; i < 100; ++i) {
    Nodes::SetItem(*nodes, absl::StrCat("key", i).c_str(), Nodes::GetItem(*nodes, "source"));
  }
  EXPECT_EQ(Nodes::GetItem(*nodes, "key99")->get(), Nodes::GetItem(*nodes, "source")->get());
  // The reference under source and its 100 copies make 101 shares.
  EXPECT_EQ(Nodes::GetItem(*nodes, "source")->use_count(), 101);
}

}  // namespace
}  // namespace velkara::bindings
