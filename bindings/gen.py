#!/usr/bin/env python3
"""Writes the C interface from the export tables in api/.

Usage: gen.py OUT_DIR
       gen.py --help | -h

An argument that starts with "-" is an option; an OUT_DIR of that name is written as ./-name.

Writes, deterministically, into OUT_DIR:
  bindings/velkara.h     the public C header (C99, C11 and C++)
  bindings/kinds.h       the handle kinds as C++ constants (for the wrappers)
  bindings/base_pairs.h  every kind read as a base, as an X-macro (for the offset-0 test)
  exports_<table>.cc     one extern "C" wrapper per export, each running in the boundary guard
  velkara.manifest       every exported name, one a line
  velkara.map            the linker version script: the manifest's names and nothing else
  velkara_ctypes.py      ctypes declarations of every export, with the table data for tests
  header_check.c         takes the address of every declared function (C and C++ builds)
Only files whose content changed are rewritten.
"""

import importlib.util
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "api"))

from schema import Arg, Export, Kind  # noqa: E402

NS = "velkara::bindings::"

# ---------------------------------------------------------------------------------------------
# Family templates: operation word -> (result, arguments, C++ expression, doc, refusals).
# {ops} is the family's operations class, {obj} its object type, {in}/{out} the element's
# argument and result types, {ek} the element kind word, {name} the export name.

OUT_OF_RANGE_INDEX = (("std::out_of_range", "vector index out of range"),)
OUT_OF_RANGE_KEY = (("std::out_of_range", "key not found"),)
SELF = Arg("self", "handle:{word}")

VECTOR = {
    "new": ("new:{word}", (), "{ops}::New()", "A new empty vector: size 0, capacity 0.", ()),
    "copy": ("new:{word}", (SELF,), "{ops}::Copy(*{self})",
             "A new vector of copies of the elements; its capacity equals its size.", ()),
    "size": ("uint64", (SELF,), "{ops}::Size(*{self})", "The number of elements.", ()),
    "capacity": ("uint64", (SELF,), "{ops}::Capacity(*{self})",
                 "The number of elements it holds before it reallocates.", ()),
    "reserve": ("void", (SELF, Arg("n", "uint64")), "{ops}::Reserve(*{self}, {n})",
                "Reallocates to a capacity of exactly n when n is above the capacity.",
                (("std::length_error", "vector::reserve"),)),
    "empty": ("bool", (SELF,), "{ops}::Empty(*{self})", "True when the size is 0.", ()),
    "clear": ("void", (SELF,), "{ops}::Clear(*{self})",
              "Destroys every element; the capacity stays.", ()),
    "get": ("{out}", (SELF, Arg("index", "int32")), "{ops}::Get(*{self}, {index})",
            "The element at index.", OUT_OF_RANGE_INDEX),
    "safe_get": ("new:BaseData", (SELF, Arg("index", "uint64")),
                 NS + "SafeGet(*{self}, {index})",
                 "A new holder sharing the element at index; an empty holder past the end.", ()),
    "set": ("void", (SELF, Arg("index", "int32"), Arg("value", "{in}", "{incpp}")),
            "{ops}::Set(*{self}, {index}, {value})",
            "Replaces the element at index by a copy of value.", OUT_OF_RANGE_INDEX),
    "push_back": ("void", (SELF, Arg("value", "{in}", "{incpp}")),
                  "{ops}::PushBack(*{self}, {value})", "Appends a copy of value.",
                  (("std::length_error", "vector::_M_realloc_append"),)),
    "delete": ("void", (Arg("self", "delete:{word}"),),
               NS + "Delete<{obj}>(\"{name}\", {self}, {kind:{word}})",
               "Destroys the elements and frees the vector; NULL does nothing.", ()),
}

ORDERED_MAP = {
    "new": ("new:{word}", (), "{ops}::New()", "A new empty map.", ()),
    "copy": ("new:{word}", (SELF,), "{ops}::Copy(*{self})", "A new map with copies of all entries.",
             ()),
    "size": ("uint64", (SELF,), "{ops}::Size(*{self})", "The number of entries.", ()),
    "empty": ("bool", (SELF,), "{ops}::Empty(*{self})", "True when there is no entry.", ()),
    "clear": ("void", (SELF,), "{ops}::Clear(*{self})", "Removes every entry.", ()),
    "get": ("text", (SELF, Arg("key", "text")), "{ops}::Get(*{self}, {key})",
            "A copy of the key's value.", OUT_OF_RANGE_KEY),
    "set": ("void", (SELF, Arg("key", "text"), Arg("value", "text")),
            "{ops}::Set(*{self}, {key}, {value})",
            "Stores a copy of value under key (NULL value: the empty string).", ()),
    "del": ("void", (SELF, Arg("key", "text")), "{ops}::Del(*{self}, {key})",
            "Removes the key and its value.", OUT_OF_RANGE_KEY),
    "has_key": ("bool", (SELF, Arg("key", "text")), "{ops}::HasKey(*{self}, {key})",
                "True when the key is present.", ()),
    "delete": VECTOR["delete"][:3] + ("Frees the map and its entries; NULL does nothing.", ()),
}

HASH_SET = {
    "new": ("new:{word}", (), "{ops}::New()", "A new empty set.", ()),
    "delete": VECTOR["delete"][:3] + ("Frees the set and its members; NULL does nothing.", ()),
    "size": ("uint64", (SELF,), "{ops}::Size(*{self})", "The number of members.", ()),
    "empty": ("bool", (SELF,), "{ops}::Empty(*{self})", "True when there is no member.", ()),
    "clear": ("void", (SELF,), "{ops}::Clear(*{self})", "Removes every member.", ()),
    "__contains__": ("bool", (SELF, Arg("member", "{in}")), "{ops}::Contains(*{self}, {member})",
                     "True when the member is present.", ()),
    "add": ("void", (SELF, Arg("member", "{in}")), "{ops}::Add(*{self}, {member})",
            "Inserts a copy (or one more share) of the member when it is absent.", ()),
}

HASH_MAP = {
    "new": ("new:{word}", (), "{ops}::New()", "A new empty map.", ()),
    "delete": VECTOR["delete"][:3] + ("Frees the map, its keys and values; NULL does nothing.",
                                      ()),
    "size": ("uint64", (SELF,), "{ops}::Size(*{self})", "The number of entries.", ()),
    "empty": ("bool", (SELF,), "{ops}::Empty(*{self})", "True when there is no entry.", ()),
    "clear": ("void", (SELF,), "{ops}::Clear(*{self})", "Removes every entry.", ()),
    "__getitem__": ("borrowed:{ek}", (SELF, Arg("key", "text")), "{ops}::GetItem(*{self}, {key})",
                    "The value under key, inserting a default value for a missing key; valid "
                    "until a new key is inserted, the map cleared or deleted.", ()),
    "__setitem__": ("void", (SELF, Arg("key", "text"), Arg("value", "{in}")),
                    "{ops}::SetItem(*{self}, {key}, {value})",
                    "Stores a copy (or one more share) of value under key.", ()),
    "__contains__": ("bool", (SELF, Arg("key", "text")), "{ops}::Contains(*{self}, {key})",
                     "True when the key is present; never inserts.", ()),
}

BAD_STATUSOR = (("absl::BadStatusOrAccess", "Bad StatusOr access: <the held status>"),)

# Status-or-value boxes. The value constructor's export is the family's one name that starts with
# "new_" other than new_rcabsl_Status; value_ref exists only where the family lists it. {in},
# {out} and {ref} are the value kind's argument, `value` and `value_ref` types (Model.box_types).
BOX = {
    "new": ("new:{word}", (), "{ops}::New()",
            "A new box holding UNKNOWN with an empty message, and no value.", ()),
    "new_value": ("new:{word}", (Arg("value", "{in}", "{incpp}"),), "{ops}::NewValue({value})",
                  "A new box holding OK and the value{indoc}.", ()),
    "new_rcabsl_Status": ("new:{word}", (Arg("status", "handle:Status"),),
                          "{ops}::NewStatus(*{status})",
                          "A new box holding its own copy of the failure status and no value; an "
                          "OK status gives INTERNAL \"An OK status is not a valid constructor "
                          "argument to StatusOr<T>\" (logged once).", ()),
    "ok": ("bool", (SELF,), "{ops}::Ok(*{self})", "True when the box holds OK and a value.", ()),
    "status": ("borrowed:Status", (SELF,), "{ops}::StatusOf(*{self})",
               "The box's status: the box's own address as a borrowed status box, valid until the "
               "box is deleted.", ()),
    "value": ("{out}", (SELF,), "{ops}::Value(*{self})", "The value{outdoc}.", BAD_STATUSOR),
    "value_ref": ("{ref}", (SELF,), "{ops}::ValueRef(*{self})",
                  "The value inside the box{refdoc}, valid until the box is deleted.",
                  BAD_STATUSOR),
    "delete": VECTOR["delete"][:3] + ("Destroys the value or the status and frees the box; NULL "
                                      "does nothing.", ()),
}

BAD_OPTIONAL = (("std::bad_optional_access", "bad optional access"),)

# Optionals. {in}, {setin}, {default}, {access}, {const_access}, {or} and {made} are the value
# kind's types (Model.optional_types). get and getConst check as value and valueConst do.
OPTIONAL = {
    "new": ("new:{word}", (), "{ops}::New()", "A new empty optional.", ()),
    "new_value": ("{made}", (Arg("value", "{in}", "{incpp}"),), "{ops}::NewValue({value})",
                  "A new optional holding a copy of the value{indoc}.", ()),
    "copy": ("new:{word}", (SELF,), "{ops}::Copy(*{self})",
             "A new optional in the same state, holding a copy of the value.", ()),
    "delete": VECTOR["delete"][:3] + ("Destroys the value, if any, and frees the optional; NULL "
                                      "does nothing.", ()),
    "has_value": ("bool", (SELF,), "{ops}::HasValue(*{self})", "True when it holds a value.", ()),
    "value": ("{access}", (SELF,), "{ops}::Value(*{self})", "The value{accessdoc}.",
              BAD_OPTIONAL),
    "valueConst": ("{const_access}", (SELF,), "{ops}::ValueConst(*{self})",
                   "The value{constdoc}.", BAD_OPTIONAL),
    "get_value": ("{access}", (SELF,), "{ops}::Value(*{self})", "As value.", BAD_OPTIONAL),
    "get": ("{access}", (SELF,), "{ops}::Value(*{self})", "As value.", BAD_OPTIONAL),
    "getConst": ("{const_access}", (SELF,), "{ops}::ValueConst(*{self})", "As valueConst.",
                 BAD_OPTIONAL),
    "value_or": ("{or}", (SELF, Arg("default_value", "{default}", "{incpp}")),
                 "{ops}::ValueOr(*{self}, {default_value})",
                 "A copy of the held value, else of the default{ordoc}.", ()),
    "reset": ("void", (SELF,), "{ops}::Reset(*{self})",
              "Destroys the held value; the optional is then empty.", ()),
    "set_value": ("void", (SELF, Arg("value", "{setin}", "{incpp}")),
                  "{ops}::SetValue(*{self}, {value})",
                  "Stores a copy of the value, over the held one if any{setdoc}.", ()),
}

TEMPLATES = {"vector": VECTOR, "ordered_map": ORDERED_MAP, "hash_set": HASH_SET,
             "hash_map": HASH_MAP, "box": BOX, "optional": OPTIONAL}

# Value kinds of the boxes: (value constructor argument, value, value_ref, docs...).
BOX_KINDS = {
    "number": ("int32", "int32", None, "", "", ""),
    "text": ("text", "text", None, " (NULL is the empty text)", "", ""),
    "list": ("handle:{vk}", "new:{vk}", "borrowed:{vk}", ", copied", ": a new copy",
             ": the list itself, changed in place by vector operations"),
    "record": ("handle:{vk}", "new:{vk}", "borrowed:{vk}", ", copied", ": a new copy",
               ": the record itself, changed in place by field setters"),
    "interface": ("holder?:{vk}", "new:{vk}", "borrowed:{vk}",
                  ", shared (NULL is an empty reference)", ": a new holder sharing it",
                  ": the box's own shared reference, or NULL when it is empty"),
    "node_or_data": ("holder?:{vk}", "new:{vk}", "borrowed:{vk}",
                     ", shared (NULL is an empty reference)", ": a new holder sharing it",
                     ": the box's own shared reference, or NULL when it is empty"),
    "address": ("address:{vk}", "new:{vk}", "address",
                " (the address of a variable holding the data value's address; not owned)",
                ": a new holder owning nothing, or NULL for a NULL address",
                ": the address of the stored address"),
}

# Value kinds of the optionals: (in, set_value in, value_or default, access, const access,
# value_or result, value constructor result) and docs.
OPTIONAL_KINDS = {
    "number": ("{vk}", "ptr:{vk}", "{vk}", "ptr:{vk}", "{vk}", "{vk}", "new:{word}"),
    "string": ("text", "text", "text", "text", "text", "text", "new:{word}"),
    "record": ("handle:{vk}", "handle:{vk}", "handle?:{vk}", "borrowed:{vk}", "borrowed:{vk}",
               "new:{vk}", "new:{word}"),
    "held": ("holder?:{vk}", "holder?:{vk}", "holder?:{vk}", "new:{vk}", "new:{vk}", "new:{vk}",
             "new:{word}"),
    "shared": ("holder?:{vk}", "handle:{vk}", "holder?:{vk}", "borrowed:{vk}", "borrowed:{vk}",
               "new:{vk}", "new:{word}"),
}
OPTIONAL_DOCS = {  # indoc, accessdoc, constdoc, ordoc, setdoc
    "number": ("", ": the address of the held number", "", "", " (read from the address given)"),
    "string": (" (NULL is the empty text)", ": a new copy", ": a new copy", " (NULL is \"\")",
               "; the text given is only read (NULL is the empty text)"),
    "record": ("", ": the record inside the optional (borrowed)", ": as value", ": a new record",
               ""),
    "held": ("; NULL for a NULL or empty holder",
             ": a new holder of the record inside the optional, owning nothing",
             ": as value", "; NULL for a NULL or empty default, even when it holds a value",
             "; a NULL or empty holder changes nothing"),
    "shared": (" (NULL is an empty reference)",
               ": the optional's own shared reference (borrowed, never NULL)",
               ": as value, but NULL when the reference is empty",
               ": a new holder sharing it (NULL default: an empty reference)", ""),
}

# ---------------------------------------------------------------------------------------------


def load_tables():
    tables = []
    for path in sorted((HERE / "api").glob("*.py")):
        if path.stem == "schema":
            continue
        spec = importlib.util.spec_from_file_location("velkara_api_" + path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        tables.append((path.stem, module))
    return tables


def substitute(text, values):
    """Replaces each {key} of `values` in `text`; other braces stay."""
    for key, value in values.items():
        text = text.replace("{" + key + "}", value)
    return text


def shared_target(cpp):
    prefix = "std::shared_ptr<"
    assert cpp.startswith(prefix) and cpp.endswith(">"), cpp
    return cpp[len(prefix):-1]


class Model:
    def __init__(self, tables):
        self.kinds = {}
        self.exports = []  # (table, Export)
        self.callbacks = [c for _, module in tables for c in getattr(module, "CALLBACKS", [])]
        self.families = []
        for _, module in tables:
            for kind in getattr(module, "KINDS", []):
                self.add_kind(kind)
        # A family's kind needs its element's kind first (a vector of vector_float).
        pending = [f for _, module in tables for f in getattr(module, "FAMILIES", [])]
        while pending:
            ready = [f for f in pending
                     if len(f.element) < 2 or f.element[0] in ("number", "string")
                     or f.element[1] in self.kinds]
            if not ready:
                sys.exit("gen.py: unknown element kinds in " + ", ".join(f.word for f in pending))
            for family in ready:
                headers = {"box": ("bindings/runtime/box_ops.h",),
                           "optional": ("bindings/runtime/optional_ops.h",)}.get(
                               family.template, ("bindings/runtime/vector_ops.h",
                                                 "bindings/runtime/map_ops.h"))
                element = family.element[1] if len(family.element) > 1 else None
                if element in self.kinds:
                    headers += self.kinds[element].headers
                # A box starts with its status: it is also a status box. An optional record or
                # list is held at the optional's own address, where `value` lends it out.
                bases = (("Status",) if family.template == "box" else
                         (element,) if family.template == "optional" and
                         family.element[0] == "record" else ())
                self.add_kind(Kind(family.word, self.family_object(family), headers,
                                   doc=family.template.replace("_", " "), bases=bases))
            pending = [f for f in pending if f not in ready]
        for table, module in tables:
            for export in getattr(module, "EXPORTS", []):
                self.exports.append((table, export))
            for family in getattr(module, "FAMILIES", []):
                self.families.append(family)
                for export in self.expand(family):
                    self.exports.append((table, export))
        names = [e.name for _, e in self.exports]
        duplicates = {n for n in names if names.count(n) > 1}
        if duplicates:
            sys.exit("gen.py: exported twice: " + ", ".join(sorted(duplicates)))
        families = sorted({k.family or k.word for k in self.kinds.values()})
        self.family_ids = {f: i + 1 for i, f in enumerate(families)}

    def deleter(self, kind):
        """The _delete export of a kind, or None when its family is not built yet."""
        for _, e in self.exports:
            if e.name.endswith("_delete") and e.args and e.args[0].type == "delete:" + kind:
                return e.name
        return None

    def accepted_bases(self, word):
        """Every kind a handle of `word` is accepted as: its bases, their bases and so on (each sits
        at offset 0 of the one before, so at offset 0 of the handle's object)."""
        found, pending = [], list(self.kinds[word].bases)
        while pending:
            base = pending.pop(0)
            if base not in found:
                found.append(base)
                pending += self.kinds[base].bases
        return found

    def add_kind(self, kind):
        if kind.word in self.kinds:
            sys.exit("gen.py: kind declared twice: " + kind.word)
        self.kinds[kind.word] = kind

    def ops_class(self, family):
        t, e = family.template, family.element
        if t == "vector":
            return NS + "VectorOps<" + self.element_policy(e) + ">"
        if t == "ordered_map":
            return NS + "OrderedMapOps"
        if t == "hash_set":
            member = (NS + "StringMember" if e[0] == "string" else
                      NS + "SharedMember<" + shared_target(self.kinds[e[1]].cpp) + ">")
            return NS + "HashSetOps<" + member + ">"
        if t == "hash_map":
            value = (NS + "CopiedValue<" + self.kinds[e[1]].cpp + ">" if e[0] == "copied" else
                     NS + "SharedValue<" + shared_target(self.kinds[e[1]].cpp) + ">")
            return NS + "HashMapOps<" + value + ">"
        if t == "box":
            return NS + "BoxOps<" + self.box_policy(e) + ">"
        if t == "optional":
            return NS + "OptionalOps<" + self.optional_policy(e) + ">"
        sys.exit("gen.py: unknown template " + t)

    def box_policy(self, e):
        kind = e[0]
        if kind == "number":
            return NS + "NumberBox<std::int32_t>"
        if kind == "text":
            return NS + "TextBox"
        if kind in ("list", "record"):
            return NS + "CopiedBox<" + self.kinds[e[1]].cpp + ">"
        if kind in ("interface", "node_or_data"):
            return NS + "SharedBox<" + shared_target(self.kinds[e[1]].cpp) + ">"
        if kind == "address":
            return NS + "AddressBox<" + shared_target(self.kinds[e[1]].cpp) + ">"
        sys.exit("gen.py: unknown box kind " + kind)

    def optional_policy(self, e):
        kind = e[0]
        if kind == "number":
            return NS + "NumberOptional<" + C_SCALARS[e[1]] + ">"
        if kind == "string":
            return NS + "StringOptional"
        if kind == "record":
            return NS + "RecordOptional<" + self.kinds[e[1]].cpp + ">"
        if kind == "held":
            return NS + "HeldOptional<" + shared_target(self.kinds[e[1]].cpp) + ">"
        if kind == "shared":
            return NS + "SharedOptional<" + shared_target(self.kinds[e[1]].cpp) + ">"
        sys.exit("gen.py: unknown optional kind " + kind)

    def family_object(self, family):
        suffix = {"vector": "Vec", "ordered_map": "Map", "hash_set": "Set", "hash_map": "Map",
                  "box": "Box", "optional": "Opt"}
        return self.ops_class(family) + "::" + suffix[family.template]

    def element_policy(self, e):
        kind = e[0]
        if kind == "number":
            return NS + "NumberElement<" + e[1] + ">"
        if kind == "code":
            return NS + "CodeElement"
        if kind == "string":
            return NS + "StringElement"
        if kind == "record":
            return NS + "RecordElement<" + self.kinds[e[1]].cpp + ">"
        if kind == "raw":
            return NS + "RawPointerElement<" + e[2] + ">"
        if kind == "shared":
            return NS + "SharedElement<" + shared_target(self.kinds[e[1]].cpp) + ">"
        if kind == "message":
            return NS + "MessageElement<" + shared_target(self.kinds[e[1]].cpp) + ">"
        sys.exit("gen.py: unknown element kind " + kind)

    def element_types(self, family):
        """(argument type, its C++ pointer type, result type) of a family's element."""
        e = family.element
        if family.template == "vector":
            return {
                "number": (e[-1], "", e[-1]),
                "code": ("code*", "", "code*"),
                "string": ("text", "", "text"),
                "record": ("handle:" + e[-1], "", "borrowed:" + e[-1]),
                "raw": ("address:" + (e[1] if len(e) > 1 else ""), e[-1], "address"),
                "shared": ("holder?:" + e[-1], "", "borrowed:" + e[-1]),
                "message": ("holder?:" + e[-1], "", "new:" + e[-1]),
            }[e[0]]
        if family.template == "hash_set":
            return ("text", "", "") if e[0] == "string" else ("holder?:" + e[1], "", "")
        if family.template == "hash_map":
            return ("handle:" + e[1], "", "") if e[0] == "copied" else ("holder?:" + e[1], "", "")
        return ("", "", "")

    def value_types(self, family, has_ref):
        """The substitutions of a family's element or value types."""
        e = family.element
        if family.template == "box":
            vk = e[1] if len(e) > 1 else ""
            arg_in, out, ref, indoc, outdoc, refdoc = (
                substitute(t, {"vk": vk}) if t else t for t in BOX_KINDS[e[0]])
            if has_ref and ref is None:
                sys.exit(f"gen.py: {family.word}: a {e[0]} box has no value_ref")
            return {"in": arg_in, "out": out, "ref": ref or "", "indoc": indoc, "outdoc": outdoc,
                    "refdoc": refdoc, "vk": vk,
                    "incpp": "velkara::graphs::BaseData* const" if e[0] == "address" else ""}
        if family.template == "optional":
            fill = {"vk": e[-1], "word": family.word}
            types = [substitute(t, fill) for t in OPTIONAL_KINDS[e[0]]]
            docs = OPTIONAL_DOCS[e[0]]
            return dict(zip(("in", "setin", "default", "access", "const_access", "or", "made"),
                            types),
                        **dict(zip(("indoc", "accessdoc", "constdoc", "ordoc", "setdoc"), docs)),
                        vk=e[-1], incpp="")
        arg_in, arg_cpp, out = self.element_types(family)
        return {"in": arg_in, "incpp": arg_cpp, "out": out}

    def expand(self, family):
        template = TEMPLATES[family.template]
        prefix = "velkara_" + family.word + "_"
        ops = []
        for name in family.names:
            if not name.startswith(prefix):
                sys.exit(f"gen.py: {name} is not an export of {family.word}")
            ops.append(name[len(prefix):])
        if family.template in ("box", "optional"):
            # The value constructor's name carries the value type's overload suffix.
            ops = ["new_value" if o.startswith("new_") and o not in template else o for o in ops]
        if family.template == "vector":
            expected = set(template) - {"safe_get" if "get" in ops else "get"}
        elif family.template == "box":
            expected = set(template) - ({"value_ref"} if "value_ref" not in ops else set())
        else:
            expected = set(template)
        if sorted(ops) != sorted(expected):
            sys.exit(f"gen.py: {family.word} exports {sorted(ops)}, its template {sorted(expected)}")
        words = {"word": family.word, "ops": self.ops_class(family),
                 "obj": self.kinds[family.word].cpp,
                 "ek": family.element[-1] if family.element else ""}
        words.update(self.value_types(family, "value_ref" in ops))
        for name, op in zip(family.names, ops):
            ret, args, cpp, doc, refusals = template[op]
            fill = lambda s: substitute(s, dict(words, name=name))
            new_args = tuple(Arg(a.name, fill(a.type), fill(a.cpp)) for a in args)
            yield Export(name, fill(ret), new_args, fill(cpp), fill(doc), refusals,
                         headers=self.kinds[family.word].headers)


# ---------------------------------------------------------------------------------------------
# C and C++ forms of the types.

C_SCALARS = {"void": "void", "int32": "int32_t", "uint64": "uint64_t", "uint8": "uint8_t",
             "bool": "bool", "float": "float", "double": "double", "char": "char"}


def handle_type(word):
    return "velkara_" + word + "_handle"


def c_arg_type(t):
    if t in C_SCALARS:
        return C_SCALARS[t]
    if t == "text":
        return "const char*"
    if t == "code*":
        return "const int32_t*"
    if t.startswith("ptr:"):
        return "const " + C_SCALARS[t[4:]] + "*"
    if t.startswith("buffer:"):
        return "const " + t.split(":")[1] + "*"
    if t.startswith("address:"):
        return "const void*"
    if t == "raw":
        return "void*"
    if t.startswith("fn:"):
        return t[3:]
    kind = t.split(":")[1]
    return handle_type(kind)


def c_ret_type(t):
    if t in C_SCALARS:
        return C_SCALARS[t]
    if t == "text":
        return "char*"
    if t == "static_text":
        return "const char*"
    if t == "code*":
        return "int32_t*"
    if t.startswith("ptr:"):
        return C_SCALARS[t[4:]] + "*"
    if t == "address":
        return "void*"
    return handle_type(t.split(":")[1])


def kind_ref(word):
    return NS + "kind::" + word


def cpp_arg(model, arg):
    """The C++ expression for a checked argument."""
    t, n = arg.type, arg.name
    if t in C_SCALARS or t in ("text", "raw") or t.startswith("buffer:"):
        return n
    if t == "code*" or t.startswith("ptr:"):
        return f'{NS}NotNull({n}, "{n}")'
    if t.startswith("delete:"):
        return n
    if t.startswith("fn:"):
        return f"reinterpret_cast<void*>({n})"
    kind = t.split(":")[1]
    obj = model.kinds[kind].cpp
    if t.startswith("handle:"):
        return f'{NS}Arg<{obj}>({n}, {kind_ref(kind)}, "{n}")'
    if t.startswith(("holder?:", "handle?:")):
        return f'{NS}OptionalArg<{obj}>({n}, {kind_ref(kind)}, "{n}")'
    if t.startswith("address:"):
        return f'{NS}Arg<{arg.cpp}>({n}, {kind_ref(kind)}, "{n}")'
    if t.startswith("model:"):
        return f'{NS}ModelArg({n}, "{n}")'
    sys.exit("gen.py: unknown argument type " + t)


def cpp_result(t, expr):
    if t.startswith("new:"):
        return f"{NS}Owned({expr}, {kind_ref(t.split(':')[1])})"
    if t.startswith("borrowed:") or t == "address":
        return f"static_cast<void*>({expr})"
    return expr


def ownership_note(model, export):
    t = export.ret
    if t == "text":
        return "Returns a new C string; free it with free()."
    if t.startswith("new:"):
        kind = t.split(":")[1]
        deleter = model.deleter(kind)
        return ("Returns a new handle; free it with " + deleter + "()." if deleter else
                f"Returns a new {kind} handle the host owns; free it with the {kind} _delete.")
    if t.startswith(("borrowed:", "ptr:")) or t in ("code*", "address"):
        return "Returns a borrowed address; never free it."
    return ""


def refusal_note(export):
    if not export.refusals:
        return ""
    return "Refused with " + "; ".join(f'{kind} "{msg}"' for kind, msg in export.refusals) + "."


# ---------------------------------------------------------------------------------------------

HEADER_PRELUDE = """\
/* The Velkara C interface. Generated from the export tables; do not edit.
 *
 * Handles. Every handle is an opaque address (void*), with a type name per kind for the reader.
 * A handle returned as new is the host's: it frees it exactly once with the _delete its
 * declaration names. Every _delete accepts NULL and does nothing with it; an address that is not
 * the host's own handle of that kind (already deleted, borrowed, another kind) is left alone and
 * logged. A borrowed address points into another object: it is never freed and lives as that
 * object says. A holder is the address of a shared reference; NULL as a holder argument is an
 * empty reference.
 *
 * Texts. A text argument is read and copied during the call; NULL is the empty text. A returned
 * char* is a new C string that the host frees with free().
 *
 * NULL and foreign handles. Where a handle must refer to an object, NULL or a handle of another
 * kind gives the neutral result (false, 0, NULL, "" for a text) and one ERROR log line naming the
 * function.
 *
 * Refusals. A call that breaks its precondition (an index out of range, a missing key, a size past
 * the limit, memory exhausted) leaves the function as a C++ exception of the kind and message its
 * declaration names, and changes nothing. A host that cannot receive C++ exceptions must never make
 * such a call.
 *
 * Threads. No function locks a handle: one handle must not be changed on one thread while another
 * thread uses it. Distinct handles may be used on distinct threads.
 *
 * Thread end. When a host thread that called in ends, what the library keeps for it (spare
 * handles, call records, cached memory blocks, per-thread values) is freed or given back, also
 * after calls made from the thread's own thread-local or pthread key destructors. One case keeps
 * something: a thread whose first call or first _delete comes in the last round of key destructors
 * (PTHREAD_DESTRUCTOR_ITERATIONS, reached only when key destructors set values in every round)
 * keeps that memory and never gives back its call records; after 512 such threads, calls use the
 * shared table of handles, which is correct but slower. A thread that ends the process frees
 * nothing.
 *
 * Fork. A child of fork has only the thread that called fork: no executor, model, client or stream
 * thread of the library runs there. The record of the host's handles is locked around fork and
 * usable in the child, so until it calls exec or exits the child may read and _delete the data
 * handles it inherited (data values, vectors, maps, records, statuses and boxes). Anything else may
 * wait for ever for a thread or a lock it does not have: running or stopping a graph, a node or an
 * executor, using or freeing a model, client or stream, and also any call that logs (a refused or
 * failed call), since another thread may have held the log's lock at the fork.
 */
#ifndef VELKARA_BINDINGS_VELKARA_H_
#define VELKARA_BINDINGS_VELKARA_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VELKARA_API __attribute__((visibility("default")))
#else
#define VELKARA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif
"""

HEADER_END = """
#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKARA_BINDINGS_VELKARA_H_ */
"""


def c_prototype(export):
    params = ", ".join(f"{c_arg_type(a.type)} {a.name}" for a in export.args) or "void"
    return f"{c_ret_type(export.ret)} {export.name}({params})"


def write_header(model):
    out = [HEADER_PRELUDE, "\n/* Handle types. */\n"]
    for word in sorted(model.kinds):
        kind = model.kinds[word]
        doc = f" /* {kind.doc} */" if kind.doc else ""
        out.append(f"typedef void* {handle_type(word)};{doc}\n")
    if model.callbacks:
        out.append("\n/* Host callback types. */\n")
    for name, declaration, doc in model.callbacks:
        out.append(f"\n/* {doc} */\ntypedef {declaration};\n")
    table = None
    for t, export in model.exports:
        if t != table:
            table = t
            out.append(f"\n/* ---- {t} ---- */\n")
        notes = " ".join(filter(None, [export.doc, ownership_note(model, export),
                                       refusal_note(export)]))
        out.append(f"\n/* {notes} */\nVELKARA_API {c_prototype(export)};\n")
    out.append(HEADER_END)
    return "".join(out)


def write_kinds(model):
    out = ["// Generated from the export tables; do not edit.\n",
           "#ifndef VELKARA_BINDINGS_KINDS_H_\n#define VELKARA_BINDINGS_KINDS_H_\n\n",
           '#include "bindings/runtime/ledger.h"\n\n',
           "namespace velkara::bindings::kind {\n\n"]
    ids = {word: i + 1 for i, word in enumerate(sorted(model.kinds))}
    for word in sorted(model.kinds):
        kind = model.kinds[word]
        family = model.family_ids[kind.family or word]
        bases = ""
        accepted = model.accepted_bases(word)
        if accepted:
            out.append(f"inline constexpr std::uint16_t {word}_bases[] = "
                       f"{{{', '.join(str(ids[b]) for b in accepted)}}};\n")
            bases = f", {word}_bases, {len(accepted)}"
        out.append(f'inline constexpr Kind {word}{{{ids[word]}, {family}, "{word}"{bases}}};\n')
    out.append("\n}  // namespace velkara::bindings::kind\n\n#endif  // VELKARA_BINDINGS_KINDS_H_\n")
    return "".join(out)


def write_base_pairs(model):
    """X(kind, base): every pair of kinds whose handles are read as the base's, for the test that
    each base sits at offset 0."""
    headers = sorted({h for k in model.kinds.values() if k.bases for h in k.headers} |
                     {h for k in model.kinds.values() for b in k.bases
                      for h in model.kinds[b].headers})
    out = ["// Generated from the export tables; do not edit.\n",
           "#ifndef VELKARA_BINDINGS_BASE_PAIRS_H_\n#define VELKARA_BINDINGS_BASE_PAIRS_H_\n\n"]
    out += [f'#include "{h}"\n' for h in headers]
    out.append("\n#define VELKARA_BASE_PAIRS(X) \\\n")
    for word in sorted(model.kinds):
        for base in model.kinds[word].bases:
            out.append(f"  X({word}, {model.kinds[word].cpp}, {model.kinds[base].cpp}) \\\n")
    out.append("\n\n#endif  // VELKARA_BINDINGS_BASE_PAIRS_H_\n")
    return "".join(out)


def write_wrappers(model, table):
    exports = [e for t, e in model.exports if t == table]
    headers = {"bindings/velkara.h", "bindings/kinds.h", "bindings/runtime/guard.h"}
    for export in exports:
        headers.update(export.headers)
        for a in export.args:
            if ":" in a.type and not a.type.startswith(("buffer:", "ptr:", "fn:")):
                headers.update(model.kinds[a.type.split(":")[1]].headers)
        if ":" in export.ret and not export.ret.startswith("ptr:"):
            headers.update(model.kinds[export.ret.split(":")[1]].headers)
    out = ["// Generated from the export tables; do not edit.\n",
           "// NOLINTBEGIN\n#include <cstdint>\n\n"]
    out += [f'#include "{h}"\n' for h in sorted(headers)]
    out.append("\n")
    for export in exports:
        values = {a.name: cpp_arg(model, a) for a in export.args}
        expr = export.cpp
        for word in model.kinds:
            expr = expr.replace("{kind:" + word + "}", kind_ref(word))
        expr = substitute(expr, values)
        ret = c_ret_type(export.ret)
        # The guard written out: the body, and one handler that hands any failure to the runtime
        # (a wrapper stays one plain function, with no template of its own to instantiate).
        if export.ret == "void":
            body = f"{cpp_result(export.ret, expr)};"
            absorbed = f'{NS}Absorb("{export.name}");'
        else:
            body = f"return {cpp_result(export.ret, expr)};"
            absorbed = (f'return {NS}AbsorbAsStatus("{export.name}", {kind_ref("Status")});'
                        if export.ret == "new:Status" else
                        f'return {NS}Absorb<{ret}>("{export.name}");')
        out.append(f'extern "C" {c_prototype(export)} {{ try {{ {body} }} '
                   f'catch (...) {{ {absorbed} }} }}\n')
    out.append("// NOLINTEND\n")
    return "".join(out)


def ctypes_type(t, is_result):
    if t in ("int32",):
        return "ctypes.c_int32"
    if t == "uint64":
        return "ctypes.c_uint64"
    if t == "uint8":
        return "ctypes.c_uint8"
    if t == "bool":
        return "ctypes.c_bool"
    if t == "float":
        return "ctypes.c_float"
    if t == "double":
        return "ctypes.c_double"
    if t == "char":
        return "ctypes.c_char"
    if t == "void":
        return "None"
    if t == "static_text":
        return "ctypes.c_char_p"
    if t == "text":
        # A returned text is freed by the host: keep the address.
        return "ctypes.c_void_p" if is_result else "ctypes.c_char_p"
    return "ctypes.c_void_p"


def write_ctypes(model):
    out = ['"""ctypes declarations of the Velkara C interface. Generated; do not edit.\n\n'
           "load(path) opens the library and declares every export. EXPORTS holds the table data\n"
           "(name: result type, argument types, argument names); DELETERS maps a kind to its\n"
           "_delete; FAMILIES a kind to the family whose _delete frees it; BASES a kind to the\n"
           "kinds it is also accepted as; REFUSALS an export to the failures it is refused with;\n"
           "take_text(address) reads and frees a returned text.\n"
           '"""\n\nimport ctypes\n\n',
           "EXPORTS = {\n"]
    for _, e in model.exports:
        types = ", ".join(repr(a.type) for a in e.args)
        names = ", ".join(repr(a.name) for a in e.args)
        out.append(f"    {e.name!r}: ({e.ret!r}, ({types}{',' if len(e.args) == 1 else ''}), "
                   f"({names}{',' if len(e.args) == 1 else ''})),\n")
    out.append("}\n\nDELETERS = {\n")
    for word in sorted(model.kinds):
        deleter = model.deleter(word)
        if deleter:
            out.append(f"    {word!r}: {deleter!r},\n")
    out.append("}\n\nFAMILIES = {\n")
    for k in sorted(model.kinds):
        out.append(f"    {k!r}: {model.kinds[k].family or k!r},\n")
    out.append("}\n\nREFUSALS = {\n")
    for _, e in model.exports:
        if e.refusals:
            out.append(f"    {e.name!r}: {tuple(kind for kind, _ in e.refusals)!r},\n")
    out.append("}\n\nBASES = {\n")
    for k in sorted(model.kinds):
        if model.kinds[k].bases:
            out.append(f"    {k!r}: {tuple(model.accepted_bases(k))!r},\n")
    out.append("}\n\n_C_TYPES = {\n")
    for _, e in model.exports:
        args = ", ".join(ctypes_type(a.type, False) for a in e.args)
        out.append(f"    {e.name!r}: ({ctypes_type(e.ret, True)}, [{args}]),\n")
    out.append("}\n")
    out.append('''
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None


def load(path):
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in _C_TYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def take_text(address):
    """The bytes of a text returned by the library, which is then freed."""
    if not address:
        return None
    try:
        return ctypes.string_at(address)
    finally:
        _libc.free(address)
''')
    return "".join(out)


def write_header_check(model):
    out = ["/* Generated: every declared function must be defined by the library. */\n",
           '#include "bindings/velkara.h"\n\n',
           "typedef void (*velkara_any_function)(void);\n\n",
           "static const velkara_any_function velkara_all_functions[] = {\n"]
    for _, e in model.exports:
        out.append(f"    (velkara_any_function)&{e.name},\n")
    out.append("};\n\nint main(void) {\n  size_t i;\n  size_t defined = 0;\n"
               "  for (i = 0; i < sizeof(velkara_all_functions) / sizeof(velkara_all_functions[0]);"
               " ++i) {\n    if (velkara_all_functions[i] != NULL) ++defined;\n  }\n"
               f"  return defined == {len(model.exports)} ? 0 : 1;\n}}\n")
    return "".join(out)


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text() == text:
        return
    tmp = path.with_suffix(path.suffix + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def parse_out_dir(args):
    """The output folder named by `args`; prints the usage and exits on --help, or on a call it
    cannot take (exit status 2), before anything is written."""
    if any(a in ("-h", "--help") for a in args):
        print(__doc__, end="")
        sys.exit(0)
    options = [a for a in args if a.startswith("-")]
    if options or len(args) != 1:
        problem = (f"unknown option {options[0]}" if options else
                   f"expected one OUT_DIR, got {len(args)} arguments")
        sys.stderr.write(f"gen.py: {problem}\n{__doc__}")
        sys.exit(2)
    return pathlib.Path(args[0])


def main(argv):
    out_dir = parse_out_dir(argv[1:])
    tables = load_tables()
    model = Model(tables)
    names = sorted(e.name for _, e in model.exports)
    write_if_changed(out_dir / "bindings" / "velkara.h", write_header(model))
    write_if_changed(out_dir / "bindings" / "kinds.h", write_kinds(model))
    write_if_changed(out_dir / "bindings" / "base_pairs.h", write_base_pairs(model))
    # One wrapper file per table, also for a table without exports, so that the build can name
    # the files from the table names alone.
    for table, _ in tables:
        write_if_changed(out_dir / f"exports_{table}.cc", write_wrappers(model, table))
    write_if_changed(out_dir / "velkara.manifest", "".join(n + "\n" for n in names))
    write_if_changed(out_dir / "velkara.map",
                     "{\n  global:\n" + "".join(f"    {n};\n" for n in names) +
                     "  local:\n    *;\n};\n")
    write_if_changed(out_dir / "velkara_ctypes.py", write_ctypes(model))
    write_if_changed(out_dir / "header_check.c", write_header_check(model))


if __name__ == "__main__":
    main(sys.argv)
