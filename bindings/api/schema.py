"""The vocabulary of the export tables.

A table module defines EXPORTS (hand-written rows) and/or FAMILIES (container families whose rows
come from an operation template), and may define KINDS. Export names are always written out in the
tables, never computed.

Argument types (`Arg.type`):
  int32 uint64 bool float char   the value itself
  text                           C string read during the call; NULL is ""
  code*                          address of a 32-bit status code; must not be NULL
  ptr:T                          address of a number of type T, read once; must not be NULL
  buffer:char buffer:float       address of a host buffer, or NULL
  handle:K                       handle of kind K (or of a kind listing K in its bases); not NULL
  holder?:K                      holder of kind K; NULL is an empty reference
  handle?:K                      handle of kind K, or NULL (the export then does nothing)
  raw                            a plain address of a live object, passed unchecked
  address:K                      address of a pointer variable (a K holder serves); not NULL
  delete:K                       any address, released only when it is the host's own K handle
Result types (`Export.ret`):
  void int32 uint64 bool float char   the value itself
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
# Rows of a plain record with public fields: `_new`, `_delete` and a get / set pair per field. A
# field is a text (a new C string out, a copy in, NULL stored as ""), a number or truth value (by
# value, cast to the field's C++ type), or a nested record, container or optional (a borrowed view
# out, a deep copy in). Every setter given a NULL record does nothing.

OPS = "velkara::bindings::"
_C_TYPES = {"double": "double", "float": "float", "int32": "int32_t", "bool": "bool"}


def row(name, ret, args, cpp, doc, refusals=(), headers=()):
    """An export whose wrapper also includes the record helpers."""
    return Export(name, ret, args, cpp, doc, refusals,
                  tuple(headers) + ("bindings/runtime/data_ops.h",))


def new_row(word, cpp, doc, headers=()):
    return row(f"velkara_{word}_new", "new:" + word, (), f"new {cpp}()", doc, headers=headers)


def delete_row(word, cpp, headers=()):
    return row(f"velkara_{word}_delete", "void", (Arg("self", "delete:" + word),),
               OPS + f"Delete<{cpp}>(\"velkara_{word}_delete\", {{self}}, {{kind:{word}}})",
               "Frees the host's own handle; NULL does nothing.", headers=headers)


def text_field(word, cpp, field, what, headers=()):
    return [
        row(f"velkara_{word}_{field}_set", "void",
            (Arg("self", f"handle?:{word}"), Arg("value", "text")),
            OPS + f"SetField({{self}}, &{cpp}::{field}, " + OPS + "TextArg({value}))",
            f"Stores a copy of the {what} (NULL: empty); a NULL record does nothing.",
            headers=headers),
        row(f"velkara_{word}_{field}_get", "text", (Arg("self", f"handle:{word}"),),
            OPS + f"NewText({{self}}->{field})", f"A copy of the {what}.", headers=headers),
    ]


def value_field(word, cpp, field, c_type, member, cast, what, headers=()):
    """A number or bool field; `member` is the path inside the record, `cast` its C++ type."""
    return [
        row(f"velkara_{word}_{field}_set", "void",
            (Arg("self", f"handle?:{word}"), Arg("value", c_type)),
            f"[&] {{ if ({{self}} != nullptr) const_cast<{cpp}*>({{self}})->{member} = "
            f"static_cast<{cast}>({{value}}); }}()",
            f"Stores the {what}; a NULL record does nothing.", headers=headers),
        row(f"velkara_{word}_{field}_get", c_type, (Arg("self", f"handle:{word}"),),
            f"static_cast<{_C_TYPES[c_type]}>({{self}}->{member})", f"The {what}.",
            headers=headers),
    ]


def record_field(word, cpp, field, kind, what, headers=()):
    return [
        row(f"velkara_{word}_{field}_set", "void",
            (Arg("self", f"handle?:{word}"), Arg("value", f"handle:{kind}")),
            OPS + f"SetField({{self}}, &{cpp}::{field}, *{{value}})",
            f"Stores a copy of the {what}; a NULL record does nothing.", headers=headers),
        row(f"velkara_{word}_{field}_get", f"borrowed:{kind}", (Arg("self", f"handle:{word}"),),
            f"&{{self}}->{field}", f"The {what} inside the record (borrowed).", headers=headers),
    ]


def record(word, cpp, new_doc, fields, headers=()):
    """A record's rows: `fields` are (field, type, what) with type "text", a number type of
    _C_TYPES (optionally "int32:<C++ enum>") or "view:<kind>"."""
    rows = [new_row(word, cpp, new_doc, headers), delete_row(word, cpp, headers)]
    for field, t, what in fields:
        if t == "text":
            rows += text_field(word, cpp, field, what, headers)
        elif t.startswith("view:"):
            rows += record_field(word, cpp, field, t[5:], what, headers)
        else:
            c_type, _, cast = t.partition(":")
            rows += value_field(word, cpp, field, c_type, field, cast or _C_TYPES[c_type], what,
                                headers)
    return rows
