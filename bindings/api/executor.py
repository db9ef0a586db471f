"""Executors: the worker configuration record, the factory helper, the executor's operations in
the plain style (result stream handles) and the simplified style (int handles into one
process-wide table), and the execution id generator.

An executor handle owns nothing: the executor ends through `GraphExecutorFactoryHelper_Destroy`,
which empties the handle (runtime/executor_ops.h)."""

import schema
from schema import Arg, Export, Kind

_OPS = "velkara::bindings::"
_H = ("bindings/runtime/executor_ops.h", "graphs/executors/execution_id.h")
_G = "velkara::graphs::"
_CONFIG = _G + "GraphExecutorConfig"

KINDS = [
    Kind("GraphExecutorConfig", _CONFIG, ("graphs/executors/graph_executor_factory.h",),
         doc="executor worker settings record"),
    Kind("GraphExecutorFactoryHelper", _G + "swig_helpers::GraphExecutorFactoryHelper",
         ("bindings/runtime/executor_ops.h",), doc="executor factory (stateless)"),
    Kind("ExecutorInterface", "std::shared_ptr<" + _G + "ExecutorInterface>",
         ("graphs/executors/executor_interface.h",), doc="executor handle (owns nothing)"),
]


def _e(name, ret, args, cpp, doc):
    return Export(name, ret, args, cpp, doc, (), _H)


def _delete(word, cpp, doc):
    return schema.delete_row(word, cpp, _H, doc)


_SELF = Arg("self", "handle:GraphExecutorConfig")
_SET = Arg("self", "handle?:GraphExecutorConfig")
_EXECUTOR = Arg("self", "handle:ExecutorInterface")
# The simplified companions do not need the executor: the table is process-wide.
_ANY = Arg("self", "handle?:ExecutorInterface")
_ID = Arg("execution_id", "text")

EXPORTS = [
    # The configuration record.
    _e("velkara_GraphExecutorConfig_new", "new:GraphExecutorConfig", (), "new " + _CONFIG + "()",
       "A new record {1, no count, 0.75}."),
    _e("velkara_GraphExecutorConfig_Default", "new:GraphExecutorConfig", (),
       "new " + _CONFIG + "(" + _CONFIG + "::Default())", "A new record {1, no count, 0.75}."),
    _e("velkara_GraphExecutorConfig_WithFixedWorkers", "new:GraphExecutorConfig",
       (Arg("n", "uint64"),), "new " + _CONFIG + "(" + _CONFIG + "::WithFixedWorkers({n}))",
       "A new record {0, n, 0.75}: n workers."),
    _e("velkara_GraphExecutorConfig_WithSystemCores", "new:GraphExecutorConfig", (),
       "new " + _CONFIG + "(" + _CONFIG + "::WithSystemCores())",
       "A new record {2, no count, 0.75}."),
    _e("velkara_GraphExecutorConfig_WithSystemCores_f", "new:GraphExecutorConfig",
       (Arg("multiplier", "float"),),
       "new " + _CONFIG + "(" + _CONFIG + "::WithSystemCores({multiplier}))",
       "A new record {2, no count, multiplier}."),
    _e("velkara_GraphExecutorConfig_worker_strategy_get", "int32", (_SELF,),
       "{self}->worker_strategy", "0 fixed count, 1 default, 2 hardware threads times multiplier."),
    _e("velkara_GraphExecutorConfig_worker_strategy_set", "void", (_SET, Arg("value", "int32")),
       _OPS + "SetField({self}, &" + _CONFIG + "::worker_strategy, {value})",
       "Stores the strategy; a NULL record does nothing."),
    _e("velkara_GraphExecutorConfig_worker_count_get", "borrowed:optional_sizet", (_SELF,),
       "&{self}->worker_count", "The worker count of strategy 0 (a view into the record)."),
    _e("velkara_GraphExecutorConfig_worker_count_set", "void",
       (_SET, Arg("value", "handle:optional_sizet")),
       _OPS + "SetField({self}, &" + _CONFIG + "::worker_count, *{value})",
       "Copies the optional's value and presence; a NULL record does nothing."),
    _e("velkara_GraphExecutorConfig_core_multiplier_get", "float", (_SELF,),
       "{self}->core_multiplier", "The multiplier of strategy 2."),
    _e("velkara_GraphExecutorConfig_core_multiplier_set", "void", (_SET, Arg("value", "float")),
       _OPS + "SetField({self}, &" + _CONFIG + "::core_multiplier, {value})",
       "Stores the multiplier; a NULL record does nothing."),
    _delete("GraphExecutorConfig", _CONFIG, "Frees the record; NULL does nothing."),
    # The factory.
    _e("velkara_GraphExecutorFactoryHelper_new", "new:GraphExecutorFactoryHelper", (),
       "new " + _G + "swig_helpers::GraphExecutorFactoryHelper()",
       "A new factory helper (its operations need none)."),
    _delete("GraphExecutorFactoryHelper", _G + "swig_helpers::GraphExecutorFactoryHelper",
            "Frees the helper; NULL does nothing."),
    _e("velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface",
       "new:ExecutorInterface", (Arg("graph", "handle?:CompiledGraphInterface"),),
       _OPS + "CreateExecutor({graph}, " + _CONFIG + "::Default())",
       "A new executor handle, not started, whose executor owns the compiled graph from now on; "
       "NULL for a NULL handle, and (ERROR) for an emptied handle, a graph an executor owns or "
       "one destroyed with its executor."),
    _e("velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface_"
       "rcvelkara_graphs_GraphExecutorConfig", "new:ExecutorInterface",
       (Arg("graph", "handle?:CompiledGraphInterface"), Arg("config", "handle:GraphExecutorConfig")),
       _OPS + "CreateExecutor({graph}, *{config})",
       "As the form without a configuration, with the given one (only read)."),
    _e("velkara_GraphExecutorFactoryHelper_Destroy", "void",
       (Arg("executor", "handle?:ExecutorInterface"),),
       _OPS + "DestroyExecutor(const_cast<std::shared_ptr<" + _G + "ExecutorInterface>*>("
       "{executor}))",
       "Stops and destroys the executor and its compiled graph, and empties the handle (free it "
       "with velkara_ExecutorInterface_delete); NULL or an empty handle does nothing; refused "
       "(ERROR) from inside a host callback."),
    # The executor.
    _e("velkara_ExecutorInterface_Start", "void", (_EXECUTOR,),
       _OPS + "HeldExecutor({self}).Start()", "Starts the workers."),
    _e("velkara_ExecutorInterface_Stop", "void", (_EXECUTOR,), _OPS + "StopExecutor({self})",
       "Drops queued work and joins the executor's threads; refused (ERROR) from inside a host "
       "callback."),
    _e("velkara_ExecutorInterface_Execute", "new:InputStream_SharedPtr_BaseData",
       (_EXECUTOR, Arg("data", "handle:BaseData"), _ID),
       _OPS + "Execute({self}, {data}, {execution_id})",
       "Starts an execution of the value (shared): a new result stream handle, at once; a holder "
       "holding no stream (ERROR) for a data holder holding no value."),
    _e("velkara_ExecutorInterface_ExecuteStream", "new:InputStream_SharedPtr_BaseData",
       (_EXECUTOR, Arg("input", "handle:InputStream_SharedPtr_BaseData"), _ID),
       _OPS + "ExecuteStream({self}, {input}, {execution_id})",
       "Starts an execution that runs the graph for every item of the input stream: a new result "
       "stream handle; a holder holding no stream (ERROR) for an input holding none."),
    _e("velkara_ExecutorInterface_CancelExecution", "void", (_EXECUTOR, _ID),
       _OPS + "HeldExecutor({self}).CancelExecution(" + _OPS + "TextArg({execution_id}))",
       "Cancels the execution of that id; an unknown id changes nothing."),
    _delete("ExecutorInterface", "std::shared_ptr<" + _G + "ExecutorInterface>",
            "Frees the handle only; the executor is untouched; NULL does nothing."),
    _e("velkara_ExecutorInterface_ExecuteSimplified", "int32",
       (_EXECUTOR, Arg("data", "handle:BaseData"), _ID),
       _OPS + "ExecuteSimplified({self}, {data}, {execution_id})",
       "Starts an execution of the value whose results stay in the library: its int handle (1, "
       "2, ... never reused); 0 (ERROR) for a holder holding no value or past INT32_MAX."),
    _e("velkara_ExecutorInterface_HasMoreResults", "bool", (_ANY, Arg("handle", "int32")),
       "((void){self}, " + _OPS + "HasMoreResults({handle}))",
       "Whether the execution has another result; waits until that is known. False (ERROR "
       "\"Execution handle not found \" and the handle) for an unknown handle."),
    _e("velkara_ExecutorInterface_GetNextResult", "new:BaseData", (_ANY, Arg("handle", "int32")),
       "((void){self}, " + _OPS + "GetNextResult({handle}))",
       "A new holder of the next result; a holder holding no value after the last one, for an "
       "unknown handle and (ERROR) for a failed read."),
    _e("velkara_ExecutorInterface_CloseExecution", "void", (_ANY, Arg("handle", "int32")),
       "(void){self}, " + _OPS + "CloseExecution({handle})",
       "Removes the execution's entry (the execution itself runs on); an unknown handle changes "
       "nothing."),
    _e("velkara_ExecutorInterface_CleanupAllExecutions", "void", (_ANY,),
       "(void){self}, " + _OPS + "CleanupAllExecutions()",
       "Removes every entry; handles are not given out again."),
    _e("velkara_GenerateExecutionId", "text", (),
       _OPS + "NewText(velkara::GenerateExecutionId())",
       "A new random execution id: a version 4 UUID in lowercase text form."),
]
