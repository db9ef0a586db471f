"""Graph building: the graph, its edge wrappers, the chain builder, the compiled graph's queries
and views, and the `Edge` and `Loop` records those queries return.

A compiled graph handle owns nothing: the object ends through `Graph_DestroyCompiledGraph`, which
empties the handle, or through the executor it is handed to. Views point into copies kept with
the compiled graph object (runtime/graph_ops.h)."""

import schema
from schema import Arg, Export, Kind

_OPS = "velkara::bindings::"
_H = ("bindings/runtime/graph_ops.h",)
_G = "velkara::graphs::"

KINDS = [
    Kind("Graph", _G + "Graph", ("graphs/graph.h",), doc="graph builder"),
    Kind("LinearGraph", _G + "LinearGraph", ("graphs/linear_graph.h",), doc="chain builder"),
    Kind("EdgeWrapper", _G + "swig_helpers::EdgeWrapper", _H, doc="pending edge (shared)"),
    Kind("CompiledGraphInterface", "std::shared_ptr<" + _G + "CompiledGraphInterface>",
         ("graphs/compiled_graph.h",), doc="compiled graph handle (owns nothing)"),
]


def _e(name, ret, args, cpp, doc):
    return Export(name, ret, args, cpp, doc, (), _H + ("bindings/runtime/executor_ops.h",))


def _delete(word, cpp, doc):
    return schema.delete_row(word, cpp, _H, doc)


_GRAPH = Arg("self", "handle:Graph")
_NODE = Arg("node", "handle:Node")
_WRAPPER = Arg("self", "handle:EdgeWrapper")
_EDGE = Arg("self", "handle:Edge")
_LOOP = Arg("self", "handle:Loop")
_COMPILED = Arg("self", "handle:CompiledGraphInterface")
_HOST = _OPS + "AsHostGraph({self})"

EXPORTS = [
    # The graph.
    _e("velkara_Graph_new", "new:Graph", (Arg("id", "text"),),
       "new " + _G + "Graph(" + _OPS + "TextArg({id}))", "A new empty graph (NULL id: \"\")."),
    _delete("Graph", _G + "Graph", "Destroys the graph and its shares of its nodes; compiled graphs "
            "made from it stay valid; NULL does nothing."),
    _e("velkara_Graph_AddNode", "void", (_GRAPH, _NODE),
       "{self}->AddNode(" + _OPS + "HeldNode({node}))",
       "Adds the node (its shared reference); adding it again changes nothing."),
    _e("velkara_Graph_SetAsStart", "void", (_GRAPH, _NODE),
       "{self}->SetAsStart(" + _OPS + "HeldNode({node}))", "Adds the node and marks it as a start."),
    _e("velkara_Graph_SetAsEnd", "void", (_GRAPH, _NODE),
       "{self}->SetAsEnd(" + _OPS + "HeldNode({node}))", "Adds the node and marks it as an end."),
    _e("velkara_Graph_AddGraph", "void", (_GRAPH, Arg("other", "handle:Graph")),
       "{self}->AddGraph(*{other})",
       "Merges the other graph's nodes, edges and parent lists (not its start and end marks)."),
    _e("velkara_Graph_CreateEdge", "new:EdgeWrapper",
       (_GRAPH, Arg("from", "handle:Node"), Arg("to", "handle:Node")),
       _OPS + "CreateEdge(*{self}, {from}, {to})",
       "A new wrapper of a pending edge from one node to the other (neither is added); the edge "
       "is stored when its last wrapper is built or deleted."),
    _e("velkara_Graph_CompileAndReturnRaw", "new:CompiledGraphInterface", (_GRAPH,),
       _OPS + "CompileForHost(*{self})",
       "Compiles the graph: a new compiled graph handle whose object the host owns until it "
       "destroys it or hands it to an executor; NULL (and ERROR \"Failed to compile graphs: \" "
       "with the status text) when it does not compile."),
    _e("velkara_Graph_GetLastCompileError", "text", (_GRAPH,),
       _OPS + "NewText(" + _OPS + "LastCompileError(*{self}))",
       "Compiles the graph again: \"\" when it compiles, else the status text of the failure."),
    _e("velkara_Graph_DestroyCompiledGraph", "void",
       (Arg("graph", "handle?:Graph"), Arg("compiled", "handle?:CompiledGraphInterface")),
       "(void){graph}, " + _OPS + "DestroyCompiledGraph(const_cast<std::shared_ptr<" + _G +
       "CompiledGraphInterface>*>({compiled}))",
       "Destroys the compiled graph object and empties the handle (free it with "
       "velkara_CompiledGraphInterface_delete); NULL or an empty handle does nothing; a graph an "
       "executor owns, or one destroyed with its executor, is left alone (ERROR)."),
    # Edge wrappers.
    _e("velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionExecutor",
       "void", (_WRAPPER, Arg("executor", "handle:EdgeConditionExecutor")),
       _OPS + "Builder(*{self}).WithCondition(" + _G + "swig_helpers::AsCondition(*{executor}))",
       "Sets the edge's condition to ask the host through a copy of the record; replaces an "
       "earlier condition."),
    _e("velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_"
       "EdgeConditionThreadedExecutor", "void",
       (_WRAPPER, Arg("executor", "handle:EdgeConditionThreadedExecutor")),
       _OPS + "Builder(*{self}).WithCondition(" + _G + "swig_helpers::AsCondition(*{executor}))",
       "Sets the edge's condition to ask the host through a copy of the threaded record; replaces "
       "an earlier condition."),
    _e("velkara_EdgeWrapper_SetToOptional", "void", (_WRAPPER,),
       "(void)" + _OPS + "Builder(*{self}).AsOptional()", "Marks the edge as not required."),
    _e("velkara_EdgeWrapper_SetToLoop", "void", (_WRAPPER,),
       "(void)" + _OPS + "Builder(*{self}).AsLoop()", "Marks the edge as a loop edge."),
    _e("velkara_EdgeWrapper_Build", "void", (_WRAPPER,), _OPS + "Build(*{self})",
       "Gives up the wrapper's share of the edge; the last share stores it in the graph."),
    _e("velkara_EdgeWrapper_copy", "new:EdgeWrapper", (_WRAPPER,),
       "new " + _G + "swig_helpers::EdgeWrapper(*{self})",
       "A new wrapper sharing the same pending edge."),
    _delete("EdgeWrapper", _G + "swig_helpers::EdgeWrapper",
            "Gives up the wrapper's share (the last stores the edge) and frees it; NULL does "
            "nothing."),
    # Chains.
    _e("velkara_LinearGraph_new", "new:LinearGraph",
       (Arg("id", "text"), Arg("nodes", "handle:vector_Node")),
       _OPS + "NewLinearGraph({id}, *{nodes})",
       "A new chain of the nodes in order (NULL id: \"\")."),
    _e("velkara_LinearGraph_AddNode", "void", (Arg("self", "handle:LinearGraph"), _NODE),
       "{self}->AddNode(" + _OPS + "HeldNode({node}))", "Appends the node to the chain."),
    _delete("LinearGraph", _G + "LinearGraph", "Destroys the chain; NULL does nothing."),
    # Edge records.
    _e("velkara_Edge_new", "new:Edge", (), "new " + _G + "Edge()",
       "A new record: no target, no condition, required, not a loop edge."),
    _delete("Edge", _G + "Edge", "Frees the record; NULL does nothing."),
    _e("velkara_Edge_to_node_get", "borrowed:Node", (_EDGE,), _OPS + "EdgeTarget(*{self})",
       "The target node as a holder inside the record (borrowed); NULL when there is none."),
    _e("velkara_Edge_to_node_set", "void",
       (Arg("self", "handle?:Edge"), Arg("node", "holder?:Node")),
       _OPS + "SetField({self}, &" + _G + "Edge::to_node, {node} == nullptr ? nullptr : *{node})",
       "Shares the node as the target; a NULL record does nothing."),
    _e("velkara_Edge_is_required_get", "bool", (_EDGE,), "{self}->is_required",
       "True for a required edge."),
    _e("velkara_Edge_is_required_set", "void", (Arg("self", "handle?:Edge"), Arg("value", "bool")),
       _OPS + "SetField({self}, &" + _G + "Edge::is_required, {value})",
       "Stores the flag; a NULL record does nothing."),
    _e("velkara_Edge_is_loop_edge_get", "bool", (_EDGE,), "{self}->is_loop_edge",
       "True for a loop edge."),
    _e("velkara_Edge_is_loop_edge_set", "void", (Arg("self", "handle?:Edge"), Arg("value", "bool")),
       _OPS + "SetField({self}, &" + _G + "Edge::is_loop_edge, {value})",
       "Stores the flag; a NULL record does nothing."),
    # Loop records.
    _e("velkara_Loop_new", "new:Loop", (), "new " + _G + "Loop()",
       "A new record: empty entry id, no paths."),
    _delete("Loop", _G + "Loop", "Frees the record; NULL does nothing."),
    _e("velkara_Loop_entry_node_id_get", "text", (_LOOP,), _OPS + "NewText({self}->entry_node_id)",
       "A copy of the entry node's id."),
    _e("velkara_Loop_entry_node_id_set", "void", (Arg("self", "handle?:Loop"), Arg("value", "text")),
       _OPS + "SetField({self}, &" + _G + "Loop::entry_node_id, " + _OPS + "TextArg({value}))",
       "Stores a copy of the id (NULL: \"\"); a NULL record does nothing."),
    _e("velkara_Loop_loop_paths_get", "borrowed:HashMap_StringToHashSetString", (_LOOP,),
       "&{self}->loop_paths", "The paths inside the record (borrowed)."),
    _e("velkara_Loop_loop_paths_set", "void",
       (Arg("self", "handle?:Loop"), Arg("value", "handle:HashMap_StringToHashSetString")),
       _OPS + "SetField({self}, &" + _G + "Loop::loop_paths, *{value})",
       "Replaces the paths by a copy of the map; a NULL record does nothing."),
    # Compiled graphs.
    _e("velkara_CompiledGraphInterface_id", "text", (_COMPILED,), _OPS + "NewText(" + _HOST +
       ".id())", "A copy of the graph id."),
    _e("velkara_CompiledGraphInterface_Nodes", "borrowed:HashMap_StringToNode", (_COMPILED,),
       _HOST + ".NodesView()", "The nodes by id (a view, valid while the compiled graph lives)."),
    _e("velkara_CompiledGraphInterface_StartNodes", "borrowed:HashSet_Node", (_COMPILED,),
       _HOST + ".StartNodesView()", "The start nodes (a view)."),
    _e("velkara_CompiledGraphInterface_EndNodes", "borrowed:HashSet_Node", (_COMPILED,),
       _HOST + ".EndNodesView()", "The end nodes (a view)."),
    _e("velkara_CompiledGraphInterface_Loops", "borrowed:HashMap_StringToLoop", (_COMPILED,),
       _HOST + ".LoopsView()", "The loops by entry node id (a view)."),
    _e("velkara_CompiledGraphInterface_Edges", "borrowed:vector_Edge",
       (_COMPILED, Arg("node_id", "text")),
       _HOST + ".EdgesView(" + _OPS + "TextArg({node_id}))",
       "The edges leaving the node in storing order (a view; the same view on every call for one "
       "id, empty for an id without edges)."),
    _e("velkara_CompiledGraphInterface_ParentNodeIds", "borrowed:vector_string",
       (_COMPILED, Arg("node_id", "text")),
       _HOST + ".ParentNodeIdsView(" + _OPS + "TextArg({node_id}))",
       "The ids of the nodes with an edge into the node, one per edge (a view; the same view on "
       "every call for one id)."),
    _e("velkara_CompiledGraphInterface_Visualize", "new:Status", (_COMPILED, Arg("path", "text")),
       "new absl::Status(" + _HOST + ".Visualize(" + _OPS + "TextArg({path})))",
       "Renders the graph as a PNG image at the path: a new status box of the outcome."),
    _delete("CompiledGraphInterface", "std::shared_ptr<" + _G + "CompiledGraphInterface>",
            "Frees the handle only; the compiled graph object is untouched; NULL does nothing."),
]
