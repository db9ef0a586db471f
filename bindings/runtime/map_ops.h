#ifndef VELKARA_BINDINGS_RUNTIME_MAP_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_MAP_OPS_H_

// The operations of the map and set families: the ordered string map, hash sets over a member
// policy and hash maps from strings over a value policy. Keys and string members are C strings,
// NULL being the empty string. A member or value policy says:
//   Stored      what the container holds;
//   In          what the host passes (already checked by the export);
//   From(in)    the element to store, a copy (or one more share) of what the host gave;
//   Borrow(v)   the borrowed handle `__getitem__` gives for a stored value.
//
// Example:
//   using Nodes = HashMapOps<SharedValue<graphs::Node>>;
//   std::shared_ptr<graphs::Node>* slot = Nodes::GetItem(*map, "greeter");
//
// Thread-safety: none; a container must not change while another thread uses it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bindings/runtime/guard.h"

namespace velkara::bindings {

struct OrderedMapOps {
  using Map = std::map<std::string, std::string>;

  static Map* New() { return new Map(); }
  static Map* Copy(const Map& m) { return new Map(m); }
  static std::uint64_t Size(const Map& m) { return m.size(); }
  static bool Empty(const Map& m) { return m.empty(); }
  static void Clear(Map& m) { m.clear(); }
  static char* Get(const Map& m, const char* key) { return NewText(Found(m, key)->second); }
  static void Set(Map& m, const char* key, const char* value) {
    m.insert_or_assign(TextArg(key), TextArg(value));
  }
  static void Del(Map& m, const char* key) { m.erase(Found(m, key)); }
  static bool HasKey(const Map& m, const char* key) { return m.contains(TextArg(key)); }

 private:
  static Map::const_iterator Found(const Map& m, const char* key) {
    auto it = m.find(TextArg(key));
    if (it == m.end()) RefuseIndex("key not found");
    return it;
  }
};

struct StringMember {
  using Stored = std::string;
  using In = const char*;
  static Stored From(In in) { return TextArg(in); }
};

// Shared references compared by identity (the object's address); NULL is the empty reference,
// a member like any other.
template <typename T>
struct SharedMember {
  using Stored = std::shared_ptr<T>;
  using In = const std::shared_ptr<T>*;
  static Stored From(In in) { return in == nullptr ? nullptr : *in; }
};

template <typename M>
struct HashSetOps {
  using Set = absl::flat_hash_set<typename M::Stored>;

  static Set* New() { return new Set(); }
  static std::uint64_t Size(const Set& s) { return s.size(); }
  static bool Empty(const Set& s) { return s.empty(); }
  static void Clear(Set& s) { s.clear(); }
  static bool Contains(const Set& s, typename M::In member) { return s.contains(M::From(member)); }
  static void Add(Set& s, typename M::In member) { s.insert(M::From(member)); }
};

// Values held by copy (a string set, a loop record); `__getitem__` gives the value's address.
template <typename V>
struct CopiedValue {
  using Stored = V;
  using In = const V*;
  static Stored From(In in) { return *in; }
  static V* Borrow(Stored& value) { return &value; }
};

// Shared references; NULL stores the empty reference. `__getitem__` gives the address of the
// stored reference even when it is empty.
template <typename T>
struct SharedValue {
  using Stored = std::shared_ptr<T>;
  using In = const std::shared_ptr<T>*;
  static Stored From(In in) { return in == nullptr ? nullptr : *in; }
  static Stored* Borrow(Stored& value) { return &value; }
};

template <typename V>
struct HashMapOps {
  using Map = absl::flat_hash_map<std::string, typename V::Stored>;

  static Map* New() { return new Map(); }
  static std::uint64_t Size(const Map& m) { return m.size(); }
  static bool Empty(const Map& m) { return m.empty(); }
  static void Clear(Map& m) { m.clear(); }
  static auto GetItem(Map& m, const char* key) { return V::Borrow(m[TextArg(key)]); }
  static bool Contains(const Map& m, const char* key) { return m.contains(TextArg(key)); }

  static void SetItem(Map& m, const char* key, typename V::In value) {
    std::string k = TextArg(key);
    auto it = m.find(k);
    // The value stored under this very key: nothing to do.
    if (it != m.end() && value != nullptr && V::Borrow(it->second) == value) return;
    // Copied before inserting: `value` may be borrowed from this map, and inserting a new key may
    // move every entry of the table.
    typename V::Stored copy = V::From(value);
    if (it != m.end()) {
      it->second = std::move(copy);
    } else {
      m.emplace(std::move(k), std::move(copy));
    }
  }
};

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_MAP_OPS_H_
