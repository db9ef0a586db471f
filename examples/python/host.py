#!/usr/bin/env python3
"""A Python host of the Velkara C interface through ctypes and the generated declarations:
statuses, vectors, maps and sets, and a graph of its own nodes with an edge condition and a value
of its own kind, run plainly and through the simplified executions; then, given a local model
directory, the text agent of built-in nodes (chat messages -> LLM chat -> sentences) holding three
conversations on one executor, each read on a thread of its own, one of them cancelled. Every
handle freed.

Usage: host.py LIBRARY GENERATED_DIR [MODEL_DIR]
"""

import ctypes
import sys
import threading

NODE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
THREADED_NODE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32)
CONDITION = ctypes.CFUNCTYPE(None, ctypes.c_int32)


def address(callback):
    return ctypes.cast(callback, ctypes.c_void_p)


def graph_of_own_nodes(v, lib):
    """shout (appends "!") -> [threaded condition: ends in "!"] -> order (a value of the host's own
    kind, made on a thread of the host's)."""
    destroyed = []

    def text_box(text):
        value = lib.velkara_Text_new_std_string(text)
        box = lib.velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(value)
        lib.velkara_Text_delete(value)
        return box

    def first_text(inputs):
        first = lib.velkara_vector_SharedPtr_BaseData_safe_get(inputs, 0)
        text = v.take_text(lib.velkara_BaseData_ToString(first))
        lib.velkara_BaseData_delete(first)
        lib.velkara_vector_SharedPtr_BaseData_delete(inputs)
        return text

    @NODE
    def shout(_):
        box = text_box(first_text(lib.velkara_CustomNodeProcessExecutor_GetLastInputs()) + b"!")
        lib.velkara_CustomNodeProcessExecutor_SetLastOutput(box)
        lib.velkara_StatusOr_SharedPtr_BaseData_delete(box)

    @NODE
    def order_text(_):
        lib.velkara_CustomDataToStringExecutor_SetNextOutput(b"order 42")

    @NODE
    def order_destroyed(_):
        destroyed.append(True)

    to_string = lib.velkara_CustomDataToStringExecutor_new(1, address(order_text))
    destructor = lib.velkara_CustomDataDestructorExecutor_new(1, address(order_destroyed))

    def answer(call_id):
        lib.velkara_vector_SharedPtr_BaseData_delete(
            lib.velkara_CustomNodeThreadedProcessExecutor_GetInputs(call_id))
        value = lib.velkara_CustomDataWrapper_new(b"Order", 42, to_string, destructor)
        box = lib.velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(value)
        lib.velkara_CustomDataWrapper_delete(value)
        lib.velkara_CustomNodeThreadedProcessExecutor_SetOutput(call_id, box)
        lib.velkara_StatusOr_SharedPtr_BaseData_delete(box)

    @THREADED_NODE
    def order(_, call_id):
        helper = threading.Thread(target=answer, args=(call_id,))
        helper.start()
        helper.join()

    @CONDITION
    def shouted(call_id):
        value = lib.velkara_EdgeConditionThreadedExecutor_GetInput(call_id)
        text = v.take_text(lib.velkara_BaseData_ToString(value))
        lib.velkara_BaseData_delete(value)
        lib.velkara_EdgeConditionThreadedExecutor_SetOutput(call_id, text.endswith(b"!"))

    record = lib.velkara_CustomNodeProcessExecutor_new(1, address(shout))
    shout_node = lib.velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeProcessExecutor(b"shout", record)
    lib.velkara_CustomNodeProcessExecutor_delete(record)
    record = lib.velkara_CustomNodeThreadedProcessExecutor_new(1, address(order))
    order_node = lib.velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeThreadedProcessExecutor(b"order", record)
    lib.velkara_CustomNodeThreadedProcessExecutor_delete(record)
    graph = lib.velkara_Graph_new(b"orders")
    lib.velkara_Graph_SetAsStart(graph, shout_node)
    lib.velkara_Graph_SetAsEnd(graph, order_node)
    edge = lib.velkara_Graph_CreateEdge(graph, shout_node, order_node)
    condition = lib.velkara_EdgeConditionThreadedExecutor_new_pv(address(shouted))
    lib.velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionThreadedExecutor(edge, condition)
    lib.velkara_EdgeConditionThreadedExecutor_delete(condition)
    lib.velkara_EdgeWrapper_delete(edge)
    compiled = lib.velkara_Graph_CompileAndReturnRaw(graph)
    assert compiled, v.take_text(lib.velkara_Graph_GetLastCompileError(graph))
    executor = lib.velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled)
    lib.velkara_ExecutorInterface_Start(executor)

    def check(result):
        order_value = lib.velkara_BaseDataAs_CustomDataWrapper(result)
        assert order_value
        assert lib.velkara_CustomDataWrapper_type_id(order_value) == b"Order"
        assert lib.velkara_CustomDataWrapper_value(order_value) == 42
        assert v.take_text(lib.velkara_CustomDataWrapper_ToString(order_value)) == b"order 42"
        lib.velkara_CustomDataWrapper_delete(order_value)

    data = lib.velkara_Text_new_std_string(b"hello")
    results = lib.velkara_ExecutorInterface_Execute(executor, data, v.take_text(lib.velkara_GenerateExecutionId()))
    count = 0
    while lib.velkara_InputStream_SharedPtr_BaseData_HasNext(results):
        box = lib.velkara_InputStream_SharedPtr_BaseData_Read(results)
        assert lib.velkara_StatusOr_SharedPtr_BaseData_ok(box)
        result = lib.velkara_StatusOr_SharedPtr_BaseData_value(box)
        check(result)
        lib.velkara_BaseData_delete(result)
        lib.velkara_StatusOr_SharedPtr_BaseData_delete(box)
        count += 1
    lib.velkara_InputStream_SharedPtr_BaseData_delete(results)
    assert count == 1

    handle = lib.velkara_ExecutorInterface_ExecuteSimplified(executor, data, v.take_text(lib.velkara_GenerateExecutionId()))
    count = 0
    while lib.velkara_ExecutorInterface_HasMoreResults(executor, handle):
        result = lib.velkara_ExecutorInterface_GetNextResult(executor, handle)
        check(result)
        lib.velkara_BaseData_delete(result)
        count += 1
    lib.velkara_ExecutorInterface_CloseExecution(executor, handle)
    assert count == 1

    lib.velkara_Text_delete(data)
    lib.velkara_GraphExecutorFactoryHelper_Destroy(executor)
    lib.velkara_ExecutorInterface_delete(executor)
    lib.velkara_CompiledGraphInterface_delete(compiled)
    lib.velkara_Graph_delete(graph)
    lib.velkara_CustomNodeWrapper_delete(shout_node)
    lib.velkara_CustomNodeWrapper_delete(order_node)
    lib.velkara_CustomDataToStringExecutor_delete(to_string)
    lib.velkara_CustomDataDestructorExecutor_delete(destructor)
    assert len(destroyed) == 2, destroyed


def text_agent(v, lib, model_dir):
    """messages (system prompt, the input's "question") -> chat (a stream of pieces) -> sentences."""
    factory = lib.velkara_LLMFactory_new()
    local = lib.velkara_LocalLLMConfig_new()
    lib.velkara_LocalLLMConfig_model_path_set(local, model_dir)
    box = lib.velkara_LLMFactory_CreateLLM_rcvelkara_LocalLLMConfig(factory, local)
    assert lib.velkara_StatusOr_LLMInterface_ok(box), v.take_text(
        lib.velkara_Status_ToString(lib.velkara_StatusOr_LLMInterface_status(box)))
    llm = lib.velkara_StatusOr_LLMInterface_value(box)
    lib.velkara_StatusOr_LLMInterface_delete(box)
    lib.velkara_LocalLLMConfig_delete(local)
    lib.velkara_LLMFactory_delete(factory)

    config = lib.velkara_ChatMessagesBuilderNodeExecutionConfig_new()
    messages = lib.velkara_ChatMessagesBuilderNodeExecutionConfig_messages_get(config)  # a view
    system = lib.velkara_Message_new()
    lib.velkara_Message_role_set(system, b"system")
    lib.velkara_Message_set_string_content(system, b"Answer briefly.")
    user = lib.velkara_Message_new()
    lib.velkara_Message_role_set(user, b"user")
    prompt = lib.velkara_PromptTemplate_new()
    lib.velkara_PromptTemplate_prompt_template_set(prompt, b"{{ question }}")
    lib.velkara_Message_set_template_content(user, prompt)
    for message in (system, user):
        lib.velkara_Vector_Message_push_back(messages, message)
        lib.velkara_Message_delete(message)
    lib.velkara_PromptTemplate_delete(prompt)
    box = lib.velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode(b"messages", config)
    lib.velkara_ChatMessagesBuilderNodeExecutionConfig_delete(config)
    assert lib.velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_ok(box)
    messages_node = lib.velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_value(box)
    lib.velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_delete(box)

    generation = lib.velkara_TextGenerationConfig_new()
    lib.velkara_TextGenerationConfig_max_new_tokens_set(generation, 48)
    lib.velkara_TextGenerationConfig_max_prompt_length_set(generation, 256)
    lib.velkara_TextGenerationConfig_temperature_set(generation, 0.8)
    lib.velkara_TextGenerationConfig_top_p_set(generation, 0.95)
    lib.velkara_TextGenerationConfig_repetition_penalty_set(generation, 1.1)
    chat = lib.velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
        b"chat", llm, generation, True)
    assert chat
    lib.velkara_TextGenerationConfig_delete(generation)
    lib.velkara_LLMInterface_delete(llm)  # the chat node shares it
    sentences = lib.velkara_TextChunkingNodeHelper_CreateTextChunkingNode(b"sentences")

    graph = lib.velkara_Graph_new(b"text_agent")
    lib.velkara_Graph_SetAsStart(graph, messages_node)
    lib.velkara_Graph_AddNode(graph, chat)
    lib.velkara_Graph_SetAsEnd(graph, sentences)
    for source, target in ((messages_node, chat), (chat, sentences)):
        edge = lib.velkara_Graph_CreateEdge(graph, source, target)
        lib.velkara_EdgeWrapper_Build(edge)
        lib.velkara_EdgeWrapper_delete(edge)
    compiled = lib.velkara_Graph_CompileAndReturnRaw(graph)
    assert compiled, v.take_text(lib.velkara_Graph_GetLastCompileError(graph))
    executor = lib.velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled)
    lib.velkara_ExecutorInterface_Start(executor)

    def ask(question):
        value = lib.velkara_Json_new_rcstd_string(b'{"question": "' + question + b'"}')
        execution_id = v.take_text(lib.velkara_GenerateExecutionId())
        results = lib.velkara_ExecutorInterface_Execute(executor, value, execution_id)
        lib.velkara_Json_delete(value)
        return execution_id, results

    def listen(results, said):
        """Appends each sentence to `said` as it comes; frees the result stream."""
        while lib.velkara_InputStream_SharedPtr_BaseData_HasNext(results):
            box = lib.velkara_InputStream_SharedPtr_BaseData_Read(results)
            if lib.velkara_StatusOr_SharedPtr_BaseData_ok(box):
                result = lib.velkara_StatusOr_SharedPtr_BaseData_value(box)
                answer = lib.velkara_BaseDataAs_DataStream_string(result)
                pieces = lib.velkara_DataStream_string_stream(answer)
                while lib.velkara_InputStream_string_HasNext(pieces):
                    sentence = lib.velkara_InputStream_string_Read(pieces)
                    if lib.velkara_StatusOr_string_ok(sentence):
                        said.append(v.take_text(lib.velkara_StatusOr_string_value(sentence)))
                    lib.velkara_StatusOr_string_delete(sentence)
                lib.velkara_InputStream_string_delete(pieces)
                lib.velkara_DataStream_string_delete(answer)
                lib.velkara_BaseData_delete(result)
            lib.velkara_StatusOr_SharedPtr_BaseData_delete(box)
        lib.velkara_InputStream_SharedPtr_BaseData_delete(results)

    conversations = [ask(q) for q in (b"Where is the harbour?", b"What does the baker sell?",
                                      b"Tell me a long story.")]
    lib.velkara_ExecutorInterface_CancelExecution(executor, conversations[2][0])
    said = [[], [], []]
    readers = [threading.Thread(target=listen, args=(results, said[i]))
               for i, (_, results) in enumerate(conversations)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    assert said[0] and said[1], said
    print("Text agent:")
    for execution_id, sentences_said in zip((c[0] for c in conversations[:2]), said):
        for sentence in sentences_said:
            print(f"  [{execution_id.decode()}] {sentence.decode(errors='replace')}")

    lib.velkara_GraphExecutorFactoryHelper_Destroy(executor)
    lib.velkara_ExecutorInterface_delete(executor)
    lib.velkara_CompiledGraphInterface_delete(compiled)
    lib.velkara_Graph_delete(graph)
    lib.velkara_Node_delete(messages_node)
    lib.velkara_LLMChatNode_delete(chat)
    lib.velkara_TextChunkingNode_delete(sentences)


def main(library, generated, model_dir=None):
    sys.path.insert(0, generated)
    import velkara_ctypes as v
    lib = v.load(library)

    status = lib.velkara_Status_createStatus(5, b"missing")
    assert not lib.velkara_Status_ok(status)
    assert v.take_text(lib.velkara_Status_ToString(status)) == b"NOT_FOUND: missing"
    lib.velkara_Status_delete(status)

    samples = (ctypes.c_float * 4)(0.0, 0.25, 0.5, 0.75)
    audio = lib.velkara_memcpy_to_vector_float(samples, len(samples))
    assert [lib.velkara_vector_float_get(audio, i) for i in range(4)] == list(samples)
    lib.velkara_vector_float_delete(audio)

    messages = lib.velkara_vector_map_string_string_new()
    message = lib.velkara_map_string_string_new()
    for role, content in ((b"system", b"Be brief."), (b"user", b"Hello.")):
        lib.velkara_map_string_string_set(message, b"role", role)
        lib.velkara_map_string_string_set(message, b"content", content)
        lib.velkara_vector_map_string_string_push_back(messages, message)
    lib.velkara_map_string_string_delete(message)
    roles = [v.take_text(lib.velkara_map_string_string_get(
        lib.velkara_vector_map_string_string_get(messages, i), b"role"))
        for i in range(lib.velkara_vector_map_string_string_size(messages))]
    assert roles == [b"system", b"user"], roles
    lib.velkara_vector_map_string_string_delete(messages)

    codes = lib.velkara_vector_StatusCode_new()
    code = ctypes.c_int32(14)
    lib.velkara_vector_StatusCode_push_back(codes, ctypes.byref(code))
    stored = ctypes.cast(lib.velkara_vector_StatusCode_get(codes, 0), ctypes.POINTER(ctypes.c_int32))
    assert stored.contents.value == 14
    lib.velkara_vector_StatusCode_delete(codes)

    graph_of_own_nodes(v, lib)
    if model_dir is not None:
        text_agent(v, lib, model_dir.encode())

    print("Python host: all checks passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
