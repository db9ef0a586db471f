"""The vocabulary of the export tables.

A table module defines EXPORTS (hand-written rows) and/or FAMILIES (container families whose rows
come from an operation template), and may define KINDS and CALLBACKS (name, C declaration of the
host callback type, doc). Export names are always written out in the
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
  fn:T                           a C function pointer of the callback type T (a table's CALLBACKS),
                                 passed on as an untyped address; NULL allowed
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
