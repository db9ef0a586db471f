"""The vocabulary of the export tables.

A table module defines EXPORTS (hand-written rows) and/or FAMILIES (container families whose rows
come from an operation template), and may define KINDS and CALLBACKS (name, C declaration of the
host callback type, doc). Export names are always written out in the
tables, never computed.

Argument types (`Arg.type`):
  int32 uint64 bool float char   the value itself
  text                           C string read during the call; NULL is ""
  model:ModelInterface           holder of any model kind, read through the kind it is recorded
                                 under; not NULL
  code*                          address of a 32-bit status code; must not be NULL
  ptr:T                          address of a number of type T, read once; must not be NULL
  buffer:char buffer:float       address of a host buffer, or NULL
  handle:K                       handle of kind K (or of a kind listing K in its bases); not NULL
  holder?:K                      holder of kind K; NULL is an empty reference
  handle?:K                      handle of kind K, or NULL (the export then does nothing)
  raw                            a plain address of a live object, passed unchecked
  fn:T                           a C function pointer of the callback type T (a table's CALLBACKS),
                                 passed on as an untyped address; NULL allowed
  address:K                      address of a pointer variable (a K holder serves); not NULL
  delete:K                       any address, released only when it is the host's own K handle
Result types (`Export.ret`):
  void int32 uint64 bool float char uint8   the value itself
  text                                new C string, freed with free()
  static_text                         the library's own C string, never freed
  new:K                               new handle the host owns, freed with K's _delete
  borrowed:K                          view into another object, never freed
  code*  address                      borrowed address of a stored code or pointer
  ptr:T                               borrowed address of a stored number of type T
"""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Kind:
    """A handle kind: a type word with its C++ object type."""
    word: str
    cpp: str                 # the object a handle points to
    headers: tuple = ()
    family: str = ""         # kinds of one family are freed by one another's _delete
    doc: str = ""
    bases: tuple = ()        # kinds its handles are also accepted as (each at offset 0)


@dataclasses.dataclass(frozen=True)
class Arg:
    name: str
    type: str
    cpp: str = ""            # for address:K, the stored pointer type


@dataclasses.dataclass(frozen=True)
class Export:
    name: str                # verbatim
    ret: str
    args: tuple
    cpp: str                 # C++ expression; {arg} stands for the checked argument
    doc: str
    refusals: tuple = ()     # ("std::out_of_range", "message"), ...
    headers: tuple = ()


@dataclasses.dataclass(frozen=True)
class Family:
    """A container family: one type word, one operation template, its export names verbatim."""
    word: str                # the type word, also the kind of its handles
    template: str            # vector, ordered_map, hash_set, hash_map
    element: tuple           # template-specific: see gen.py
    names: tuple
    doc: str = ""


# ---------------------------------------------------------------------------------------------
# Record rows: a plain record's `_new`, `_delete` and field accessors. A field is a value (number
# or truth value, by value), a text (a new C string out, a copy in) or a nested record or list
# (borrowed out, copied in). Setters given a NULL record do nothing.
#
# A record of a shared type is reached through a holder (`held`): its getters need a holder that
# holds a record, its setters do nothing with a NULL holder or one that holds no record.

OPS = "velkara::bindings::"
_C_CASTS = {"int32": "int32_t", "uint64": "uint64_t", "uint8": "uint8_t", "bool": "bool",
            "float": "float", "double": "double"}
_FIELD_H = ("bindings/runtime/data_ops.h",)
HELD_H = ("bindings/runtime/node_config_ops.h",)


def _record_at(held):
    """(what a getter reads the field of, the record pointer a setter writes or nullptr)."""
    return (OPS + "Held({self}).", OPS + "HeldRecord({self})") if held else ("{self}->", "{self}")


def new_row(word, cpp, doc, headers=()):
    return Export(f"velkara_{word}_new", "new:" + word, (), f"new {cpp}()", doc,
                  headers=headers)


def delete_row(word, cpp, headers=(), doc="Frees the host's own handle; NULL does nothing."):
    return Export(f"velkara_{word}_delete", "void", (Arg("self", "delete:" + word),),
                  OPS + f"Delete<{cpp}>(\"velkara_{word}_delete\", {{self}}, {{kind:{word}}})",
                  doc, headers=headers)


def text_field(word, cpp, field, what, headers=(), held=False):
    headers = headers + _FIELD_H
    return [
        Export(f"velkara_{word}_{field}_set", "void",
               (Arg("self", f"handle?:{word}"), Arg("value", "text")),
               OPS + f"SetField({_record_at(held)[1]}, &{cpp}::{field}, " + OPS +
               "TextArg({value}))",
               f"Stores a copy of the {what} (NULL: empty); a NULL record does nothing.",
               headers=headers),
        text_getter(word, field, what, headers, held),
    ]


def text_getter(word, field, what, headers=(), held=False):
    return Export(f"velkara_{word}_{field}_get", "text", (Arg("self", f"handle:{word}"),),
                  OPS + f"NewText({_record_at(held)[0]}{field})", f"A copy of the {what}.",
                  headers=headers)


def value_field(word, cpp, field, c_type, cast, what, headers=(), held=False):
    """A number or truth value; `cast` is the field's C++ type."""
    record = _record_at(held)[1]
    return [
        Export(f"velkara_{word}_{field}_set", "void",
               (Arg("self", f"handle?:{word}"), Arg("value", c_type)),
               f"[&] {{ if (auto* record = {record}) const_cast<{cpp}*>(record)->{field} = "
               f"static_cast<{cast}>({{value}}); }}()" if held else
               f"[&] {{ if ({{self}} != nullptr) const_cast<{cpp}*>({{self}})->{field} = "
               f"static_cast<{cast}>({{value}}); }}()",
               f"Stores the {what}; a NULL record does nothing.",
               headers=headers + (HELD_H if held else ())),
        value_getter(word, field, c_type, what, headers, held),
    ]


def value_getter(word, field, c_type, what, headers=(), held=False):
    return Export(f"velkara_{word}_{field}_get", c_type, (Arg("self", f"handle:{word}"),),
                  f"static_cast<{_C_CASTS[c_type]}>({_record_at(held)[0]}{field})",
                  f"The {what}.", headers=headers)


def record_field(word, cpp, field, kind, what, headers=(), held=False):
    headers = headers + _FIELD_H + (HELD_H if held else ())
    return [
        Export(f"velkara_{word}_{field}_set", "void",
               (Arg("self", f"handle?:{word}"), Arg("value", f"handle:{kind}")),
               OPS + f"SetField({_record_at(held)[1]}, &{cpp}::{field}, *{{value}})",
               f"Stores a copy of the {what}; a NULL record does nothing.", headers=headers),
        Export(f"velkara_{word}_{field}_get", f"borrowed:{kind}", (Arg("self", f"handle:{word}"),),
               f"&{_record_at(held)[0]}{field}", f"The {what} inside the record (borrowed).",
               headers=headers),
    ]


# Model clients: every model kind (LLM, text embedder, speech recognition, speech synthesis,
# voice-activity detection) has these two rows; the kind must be listed in runtime/model_ops.h.
MODEL_H = ("bindings/runtime/model_ops.h",)


def model_client_rows(word, what):
    return [
        Export(f"velkara_{word}_model_properties", "new:ModelProperties",
               (Arg("self", f"handle:{word}"),),
               f"new velkara::ModelProperties({OPS}Held({{self}}).model_properties())",
               f"A new copy of the properties the {what} reports.", headers=MODEL_H),
        delete_row(word, f"std::shared_ptr<velkara::{word}>", MODEL_H),
    ]


# A record's rows from its field descriptions, then `_new` and `_delete`:
#   record_rows("RetrievalConfig", "A new record: ...", Value("top_k", "int32", "int32_t", "..."))
def record_rows(word, doc, *fields, cpp=None):
    cpp = cpp or "velkara::" + word
    return [*(row for field in fields for row in field(word, cpp, False)),
            *object_rows(word, doc, cpp)]


def held_record_rows(word, cpp, doc, *fields, new=None):
    """A record of a shared type, reached through a holder: `_new` gives a new owning holder of a
    value-initialised record (or what the expression `new` makes)."""
    return [*(row for field in fields for row in field(word, cpp, True)),
            Export(f"velkara_{word}_new", "new:" + word, (), new or OPS + f"NewHeld<{cpp}>()",
                   doc, headers=HELD_H),
            delete_row(word, f"std::shared_ptr<{cpp}>",
                       doc="Releases the host's own holder (the record goes with its last "
                           "owning holder); NULL does nothing.")]


def object_rows(word, doc, cpp=None):
    """`_new` and `_delete` of a default-constructed object (a record, a stateless factory)."""
    cpp = cpp or "velkara::" + word
    return [new_row(word, cpp, doc), delete_row(word, cpp)]


def Text(field, what):  # noqa: N802 (a field description, read like a type)
    return lambda word, cpp, held: text_field(word, cpp, field, what, held=held)


def Value(field, c_type, cast, what):  # noqa: N802
    return lambda word, cpp, held: value_field(word, cpp, field, c_type, cast, what, held=held)


def Nested(field, kind, what):  # noqa: N802
    return lambda word, cpp, held: record_field(word, cpp, field, kind, what, held=held)
