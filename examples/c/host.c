/* A C host of the Velkara C interface: statuses, vectors, maps and sets, and a graph of its own
 * nodes (one of them answering from a thread of its own), an edge condition and a value of its own
 * kind, run plainly and through the simplified executions; then, given a local model directory, the
 * text agent of built-in nodes (chat messages -> LLM chat -> sentences) holding three conversations
 * on one executor, one of them cancelled. Every handle freed.
 *
 * Usage: velkara_c_host [MODEL_DIR]
 * Exits 0 when every check holds; prints the failed checks otherwise. */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bindings/velkara.h"

/* CHECK adds to this count in every section. main turns any nonzero count into exit status 1. */
static int failures = 0;

/* Prints the failed condition with its file, line and source text, then carries on, so a single
   run lists every failed check. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Compares a returned text with the expected one and frees it. */
static bool text_is(char* text, const char* expected) {
  /* A NULL text counts as a mismatch. free accepts NULL, so the text is freed either way. */
  bool same = text != NULL && strcmp(text, expected) == 0;
  free(text);
  return same;
}

/* Code 5 renders as "NOT_FOUND: missing". Code 0 renders as just "OK", dropping its message, and
   deleting NULL is accepted. */
static void statuses(void) {
  velkara_Status_handle missing = velkara_Status_createStatus(5, "missing");
  velkara_Status_handle ok = velkara_Status_createStatus(0, "ignored");
  CHECK(!velkara_Status_ok(missing));
  CHECK(text_is(velkara_Status_ToString(missing), "NOT_FOUND: missing"));
  CHECK(velkara_Status_ok(ok));
  CHECK(text_is(velkara_Status_ToString(ok), "OK"));
  velkara_Status_delete(missing);
  velkara_Status_delete(ok);
  velkara_Status_delete(NULL);
}

/* Copies 16000 floats in one call. The values are i/16000, so their sum is 15999*16000/2/16000 =
   7999.5, which falls inside the bounds checked. */
static void samples(void) {
  float source[16000];
  size_t i;
  double sum = 0;
  velkara_vector_float_handle audio;
  for (i = 0; i < 16000; ++i) source[i] = (float)i / 16000.0f;
  audio = velkara_memcpy_to_vector_float(source, 16000);
  CHECK(velkara_vector_float_size(audio) == 16000);
  /* The copy is sized exactly: capacity equals size, with no spare room. */
  CHECK(velkara_vector_float_capacity(audio) == 16000);
  for (i = 0; i < 16000; ++i) sum += velkara_vector_float_get(audio, (int32_t)i);
  CHECK(sum > 7999.0 && sum < 8000.0);
  velkara_vector_float_delete(audio);
}

/* The same map handle is pushed twice with the role changed in between. The first element still
   says "user", which shows push_back stores copies. */
static void chat_messages(void) {
  velkara_vector_map_string_string_handle messages = velkara_vector_map_string_string_new();
  velkara_map_string_string_handle message = velkara_map_string_string_new();
  velkara_map_string_string_handle first;
  velkara_map_string_string_set(message, "role", "user");
  velkara_map_string_string_set(message, "content", "Hello there.");
  velkara_vector_map_string_string_push_back(messages, message);
  velkara_map_string_string_set(message, "role", "assistant");
  velkara_vector_map_string_string_push_back(messages, message);
  /* The host's map can be freed at once, because the vector keeps its own copies. */
  velkara_map_string_string_delete(message);

  CHECK(velkara_vector_map_string_string_size(messages) == 2);
  first = velkara_vector_map_string_string_get(messages, 0); /* borrowed */
  CHECK(text_is(velkara_map_string_string_get(first, "role"), "user"));
  CHECK(velkara_map_string_string_has_key(first, "content"));
  /* A NULL key is answered with false. */
  CHECK(!velkara_map_string_string_has_key(first, NULL));
  /* Deleting the vector also frees the map lent out as first, so first is not deleted separately. */
  velkara_vector_map_string_string_delete(messages);
}

/* A NULL string pushed into the vector is stored as empty text. Indexing a missing key of the map
   of sets creates an empty set there and lends it out. */
static void texts_and_sets(void) {
  velkara_vector_string_handle stops = velkara_vector_string_new();
  velkara_HashMap_StringToHashSetString_handle paths = velkara_HashMap_StringToHashSetString_new();
  velkara_HashSet_String_handle members;
  velkara_vector_string_reserve(stops, 2);
  velkara_vector_string_push_back(stops, "</s>");
  velkara_vector_string_push_back(stops, NULL);
  /* reserve(2) followed by exactly two pushes leaves the capacity at 2. */
  CHECK(velkara_vector_string_capacity(stops) == 2);
  CHECK(text_is(velkara_vector_string_get(stops, 0), "</s>"));
  CHECK(text_is(velkara_vector_string_get(stops, 1), ""));
  velkara_vector_string_delete(stops);

  members = velkara_HashMap_StringToHashSetString___getitem__(paths, "entry"); /* borrowed */
  /* Adding the same member twice keeps one. "entry" is a key now only because the lookup above
     created it. */
  velkara_HashSet_String_add(members, "a");
  velkara_HashSet_String_add(members, "a");
  CHECK(velkara_HashSet_String_size(members) == 1);
  CHECK(velkara_HashMap_StringToHashSetString___contains__(paths, "entry"));
  CHECK(!velkara_HashMap_StringToHashSetString___contains__(paths, "other"));
  /* The borrowed set is freed along with the map. */
  velkara_HashMap_StringToHashSetString_delete(paths);
}

/* ---- A graph of the host's own nodes. */

/* The first input's text, a new C string (empty without inputs). */
static char* first_text(velkara_vector_SharedPtr_BaseData_handle inputs) {
  /* With no inputs, it returns a malloc'd empty string so the caller can free the result in every
     case. The element handle from safe_get is freed once its text is taken. */
  char* text;
  velkara_BaseData_handle first;
  if (velkara_vector_SharedPtr_BaseData_size(inputs) == 0) {
    text = malloc(1);
    if (text != NULL) text[0] = '\0';
    return text;
  }
  first = velkara_vector_SharedPtr_BaseData_safe_get(inputs, 0);
  text = velkara_BaseData_ToString(first);
  velkara_BaseData_delete(first);
  return text;
}

/* A new success box holding a new text: `text` followed by `suffix`. */
static velkara_StatusOr_SharedPtr_BaseData_handle text_box(const char* text, const char* suffix) {
  /* snprintf cuts the joined text to 255 characters. value's handle is deleted before returning,
     so the returned box must hold the Text on its own. */
  char joined[256];
  velkara_Text_handle value;
  velkara_StatusOr_SharedPtr_BaseData_handle box;
  snprintf(joined, sizeof joined, "%s%s", text, suffix);
  value = velkara_Text_new_std_string(joined);
  box = velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
      value);
  velkara_Text_delete(value);
  return box;
}

/* The graph compiled: a new compiled graph handle (checked). */
static velkara_CompiledGraphInterface_handle compile_graph(velkara_Graph_handle graph) {
  /* On success, the graph's last compile error must read as empty text. */
  velkara_CompiledGraphInterface_handle compiled = velkara_Graph_CompileAndReturnRaw(graph);
  CHECK(compiled != NULL);
  CHECK(text_is(velkara_Graph_GetLastCompileError(graph), ""));
  return compiled;
}

/* A started executor of the compiled graph, with the default workers. */
static velkara_ExecutorInterface_handle start_executor(
    velkara_CompiledGraphInterface_handle graph) {
  /* Creates and starts the executor. Callers later call Destroy and then delete the handle, as
     both graph sections do. */
  velkara_ExecutorInterface_handle executor =
      velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(graph);
  velkara_ExecutorInterface_Start(executor);
  return executor;
}

/* Node "shout": its input with "!" appended, on the callback's own thread. */
static void shout(void* self) {
  /* Inputs and output pass through calls bound to the callback's thread, not through arguments.
     self is the suffix given at registration, here "!", so "hello" leaves as "hello!". */
  velkara_vector_SharedPtr_BaseData_handle inputs =
      velkara_CustomNodeProcessExecutor_GetLastInputs();
  char* text = first_text(inputs);
  velkara_StatusOr_SharedPtr_BaseData_handle box = text_box(text, (const char*)self);
  velkara_CustomNodeProcessExecutor_SetLastOutput(box);
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
  velkara_vector_SharedPtr_BaseData_delete(inputs);
  free(text);
}

/* The host's own kind of value: an order number whose text the host writes. */
static int orders_destroyed = 0;
/* Serializes increments of orders_destroyed made by the destructor callback. */
static pthread_mutex_t orders_mutex = PTHREAD_MUTEX_INITIALIZER;

/* self is the registered context pointer, &order_number, so the text becomes "order 42". It is
   handed back through SetNextOutput rather than returned. */
static void order_text(void* self) {
  char text[64];
  snprintf(text, sizeof text, "order %d", *(int*)self);
  velkara_CustomDataToStringExecutor_SetNextOutput(text);
}

/* Counts each order value destroyed; graph_of_own_nodes expects two, one per execution. */
static void order_destroyed(void* self) {
  (void)self;
  pthread_mutex_lock(&orders_mutex);
  ++orders_destroyed;
  pthread_mutex_unlock(&orders_mutex);
}

/* Serves as both the order's numeric value and the context pointer of its callbacks; check_order
   expects 42. */
static int order_number = 42;

/* Node "order", threaded: a thread of the host's answers call `id` with a new order value. */
static void* answer_order(void* arg) {
  /* The id travels through the thread argument, because the threaded node's inputs and output are
     fetched and set by that id. */
  int32_t id = (int32_t)(intptr_t)arg;
  velkara_vector_SharedPtr_BaseData_handle inputs =
      velkara_CustomNodeThreadedProcessExecutor_GetInputs(id);
  velkara_CustomDataToStringExecutor_handle to_string =
      velkara_CustomDataToStringExecutor_new(&order_number, &order_text);
  velkara_CustomDataDestructorExecutor_handle destructor =
      velkara_CustomDataDestructorExecutor_new(&order_number, &order_destroyed);
  /* All the local handles here are freed right after SetOutput. The value the graph received
     therefore has to keep what it needs from them. */
  velkara_CustomDataWrapper_handle order =
      velkara_CustomDataWrapper_new("Order", (uint64_t)order_number, to_string, destructor);
  velkara_StatusOr_SharedPtr_BaseData_handle box =
      velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
          order);
  CHECK(velkara_vector_SharedPtr_BaseData_size(inputs) == 1);
  velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, box);
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
  velkara_CustomDataWrapper_delete(order);
  velkara_CustomDataToStringExecutor_delete(to_string);
  velkara_CustomDataDestructorExecutor_delete(destructor);
  velkara_vector_SharedPtr_BaseData_delete(inputs);
  return NULL;
}

static void order(void* self, int32_t id) {
  pthread_t helper;
  (void)self;
  /* Answers on a new thread and joins it, so the node's call returns only after that thread has
     set the output. */
  if (pthread_create(&helper, NULL, &answer_order, (void*)(intptr_t)id) == 0) {
    pthread_join(helper, NULL);
  }
}

/* The edge from "shout" to "order" is taken when the shouted text ends in "!". */
static void shouted(void* user) {
  /* The condition reads its value and gives its answer through calls bound to the callback's
     thread. user points to "!", and only its first character is compared with the text's last one. */
  velkara_BaseData_handle value = velkara_EdgeConditionExecutor_GetLastInput();
  char* text = velkara_BaseData_ToString(value);
  size_t length = strlen(text);
  velkara_EdgeConditionExecutor_SetNextOutput(length > 0 && text[length - 1] == *(const char*)user);
  free(text);
  velkara_BaseData_delete(value);
}

/* Checks one result: the order value, of the host's own kind. */
static void check_order(velkara_BaseData_handle result) {
  /* Returns NULL when the result is not a CustomDataWrapper; the checks then stop after recording
     the failure. */
  velkara_CustomDataWrapper_handle order = velkara_BaseDataAs_CustomDataWrapper(result);
  CHECK(order != NULL);
  if (order == NULL) return;
  CHECK(strcmp(velkara_CustomDataWrapper_type_id(order), "Order") == 0);
  CHECK(velkara_CustomDataWrapper_value(order) == 42);
  CHECK(text_is(velkara_CustomDataWrapper_ToString(order), "order 42"));
  /* velkara_type_id gives the type name of the value behind the handle, compared here as a fixed
     string. */
  CHECK(text_is(velkara_type_id(result), "N7velkara6graphs12swig_helpers17CustomDataWrapperE"));
  velkara_CustomDataWrapper_delete(order);
}

/* Builds shout -> order with a condition on the edge. It runs "hello" once through a result stream
   and once through integer handles, and checks that both order values were destroyed. */
static void graph_of_own_nodes(void) {
  static const char bang[] = "!";
  velkara_CustomNodeProcessExecutor_handle shout_record =
      velkara_CustomNodeProcessExecutor_new((void*)bang, &shout);
  velkara_CustomNodeThreadedProcessExecutor_handle order_record =
      velkara_CustomNodeThreadedProcessExecutor_new(&order_number, &order);
  velkara_EdgeConditionExecutor_handle condition =
      velkara_EdgeConditionExecutor_new_pv_pv(&shouted, (void*)bang);
  velkara_CustomNodeWrapper_handle shout_node =
      velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeProcessExecutor(
          "shout", shout_record);
  velkara_CustomNodeWrapper_handle order_node =
      velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeThreadedProcessExecutor(
          "order", order_record);
  velkara_Graph_handle graph = velkara_Graph_new("orders");
  velkara_EdgeWrapper_handle edge;
  velkara_CompiledGraphInterface_handle compiled;
  velkara_ExecutorInterface_handle executor;
  velkara_Text_handle input = velkara_Text_new_std_string("hello");
  velkara_InputStream_SharedPtr_BaseData_handle results;
  velkara_StatusOr_SharedPtr_BaseData_handle box;
  velkara_BaseData_handle result;
  char* id;
  int32_t handle;
  int count = 0;

  velkara_Graph_SetAsStart(graph, shout_node);
  velkara_Graph_SetAsEnd(graph, order_node);
  edge = velkara_Graph_CreateEdge(graph, shout_node, order_node);
  velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionExecutor(edge,
                                                                                       condition);
  /* Build adds the finished edge to the graph, after which the edge handle is no longer needed. */
  velkara_EdgeWrapper_Build(edge);
  velkara_EdgeWrapper_delete(edge);
  /* The graph, node and edge keep copies of the records. */
  velkara_CustomNodeProcessExecutor_delete(shout_record);
  velkara_CustomNodeThreadedProcessExecutor_delete(order_record);
  velkara_EdgeConditionExecutor_delete(condition);
  compiled = compile_graph(graph);
  executor = start_executor(compiled);

  /* Plain: the result stream handle. */
  id = velkara_GenerateExecutionId();
  CHECK(strlen(id) == 36);
  /* "hello" leaves shout as "hello!", which meets the edge condition, so order runs and yields
     exactly one order value. */
  results = velkara_ExecutorInterface_Execute(executor, input, id);
  free(id);
  while (velkara_InputStream_SharedPtr_BaseData_HasNext(results)) {
    box = velkara_InputStream_SharedPtr_BaseData_Read(results);
    CHECK(velkara_StatusOr_SharedPtr_BaseData_ok(box));
    /* A failed box is still counted and deleted, so count covers every item read. */
    if (velkara_StatusOr_SharedPtr_BaseData_ok(box)) {
      result = velkara_StatusOr_SharedPtr_BaseData_value(box);
      check_order(result);
      velkara_BaseData_delete(result);
    }
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
    ++count;
  }
  velkara_InputStream_SharedPtr_BaseData_delete(results);
  CHECK(count == 1);

  /* Simplified: int handles. */
  id = velkara_GenerateExecutionId();
  /* The same run through the simplified calls: a positive int handle, results pulled by that
     handle, and CloseExecution to end it. */
  handle = velkara_ExecutorInterface_ExecuteSimplified(executor, input, id);
  free(id);
  CHECK(handle > 0);
  count = 0;
  while (velkara_ExecutorInterface_HasMoreResults(executor, handle)) {
    result = velkara_ExecutorInterface_GetNextResult(executor, handle);
    check_order(result);
    velkara_BaseData_delete(result);
    ++count;
  }
  velkara_ExecutorInterface_CloseExecution(executor, handle);
  CHECK(count == 1);

  velkara_Text_delete(input);
  /* Destroy comes before the handle is deleted. The compiled graph and the graph go after the
     executor, and the nodes go last. */
  velkara_GraphExecutorFactoryHelper_Destroy(executor);
  velkara_ExecutorInterface_delete(executor);
  velkara_CompiledGraphInterface_delete(compiled);
  velkara_Graph_delete(graph);
  velkara_CustomNodeWrapper_delete(shout_node);
  velkara_CustomNodeWrapper_delete(order_node);
  /* Every order value made went with its last share. */
  CHECK(orders_destroyed == 2);
}

/* ---- The text agent of built-in nodes. */

/* A new chat message: `role` with a literal text, or with a template when `is_template`. */
static velkara_Message_handle message(const char* role, const char* content, bool is_template) {
  velkara_Message_handle made = velkara_Message_new();
  velkara_Message_role_set(made, role);
  /* Templated content such as "{{ question }}" is filled from the execution's input. Literal
     content is used as given. */
  if (is_template) {
    velkara_PromptTemplate_handle prompt = velkara_PromptTemplate_new();
    velkara_PromptTemplate_prompt_template_set(prompt, content);
    velkara_Message_set_template_content(made, prompt);
    velkara_PromptTemplate_delete(prompt); /* the message keeps a copy */
  } else {
    velkara_Message_set_string_content(made, content);
  }
  return made;
}

/* The node "messages": the system prompt and the input's "question". NULL on failure. */
static velkara_Node_handle messages_node(void) {
  /* Fills a config with two messages and creates the node. The node is taken out of the box only
     when it is ok; otherwise NULL is returned after a failed check. Every intermediate record is
     freed before returning. */
  velkara_ChatMessagesBuilderNodeExecutionConfig_handle config =
      velkara_ChatMessagesBuilderNodeExecutionConfig_new();
  velkara_Vector_Message_handle messages = velkara_Vector_Message_new();
  velkara_Message_handle system = message("system", "Answer briefly.", false);
  velkara_Message_handle user = message("user", "{{ question }}", true);
  velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_handle box;
  velkara_Node_handle node = NULL;
  velkara_Vector_Message_push_back(messages, system);
  velkara_Vector_Message_push_back(messages, user);
  velkara_ChatMessagesBuilderNodeExecutionConfig_messages_set(config, messages);
  box = velkara_ChatMessagesBuilderNodeHelper_CreateChatMessagesBuilderNode("messages", config);
  CHECK(velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_ok(box));
  if (velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_ok(box)) {
    node = velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_value(box);
  }
  velkara_StatusOr_SharedPtr_ChatMessagesBuilderNode_delete(box);
  velkara_Message_delete(system);
  velkara_Message_delete(user);
  velkara_Vector_Message_delete(messages);
  velkara_ChatMessagesBuilderNodeExecutionConfig_delete(config);
  return node;
}

/* A new holder of the local LLM in `model_dir`, or NULL. */
static velkara_LLMInterface_handle local_llm(const char* model_dir) {
  /* On failure, the status text goes to stderr and NULL is returned. The factory and config are
     freed either way. */
  velkara_LLMFactory_handle factory = velkara_LLMFactory_new();
  velkara_LocalLLMConfig_handle config = velkara_LocalLLMConfig_new();
  velkara_StatusOr_LLMInterface_handle box;
  velkara_LLMInterface_handle llm = NULL;
  velkara_LocalLLMConfig_model_path_set(config, model_dir);
  box = velkara_LLMFactory_CreateLLM_rcvelkara_LocalLLMConfig(factory, config);
  if (velkara_StatusOr_LLMInterface_ok(box)) {
    llm = velkara_StatusOr_LLMInterface_value(box);
  } else {
    char* why = velkara_Status_ToString(velkara_StatusOr_LLMInterface_status(box));
    fprintf(stderr, "%s\n", why);
    free(why);
  }
  velkara_StatusOr_LLMInterface_delete(box);
  velkara_LocalLLMConfig_delete(config);
  velkara_LLMFactory_delete(factory);
  return llm;
}

/* One conversation: its id and the stream of its results. */
typedef struct {
  char* id;
  velkara_InputStream_SharedPtr_BaseData_handle results;
} Conversation;

/* Starts an execution with the question as a JSON value and returns at once with its stream. The
   result must go to listen, which frees the id and the stream. */
static Conversation ask(velkara_ExecutorInterface_handle executor, const char* question_json) {
  Conversation conversation;
  velkara_Json_handle question = velkara_Json_new_rcstd_string(question_json);
  conversation.id = velkara_GenerateExecutionId();
  conversation.results = velkara_ExecutorInterface_Execute(executor, question, conversation.id);
  velkara_Json_delete(question); /* the execution shares the value */
  return conversation;
}

/* Reads a conversation to its end, sentence by sentence as they are generated; returns the number
 * of sentences read. Frees the conversation. */
static int listen(Conversation conversation, bool print) {
  /* Each outer result is a DataStream of strings whose pieces are read as they come. Only
     successful pieces are counted. A failed outer item is printed only when print is set. */
  int sentences = 0;
  while (velkara_InputStream_SharedPtr_BaseData_HasNext(conversation.results)) {
    velkara_StatusOr_SharedPtr_BaseData_handle box =
        velkara_InputStream_SharedPtr_BaseData_Read(conversation.results);
    if (velkara_StatusOr_SharedPtr_BaseData_ok(box)) {
      velkara_BaseData_handle result = velkara_StatusOr_SharedPtr_BaseData_value(box);
      velkara_DataStream_string_handle answer = velkara_BaseDataAs_DataStream_string(result);
      velkara_InputStream_string_handle pieces;
      CHECK(answer != NULL);
      pieces = velkara_DataStream_string_stream(answer);
      while (velkara_InputStream_string_HasNext(pieces)) {
        velkara_StatusOr_string_handle sentence = velkara_InputStream_string_Read(pieces);
        if (velkara_StatusOr_string_ok(sentence)) {
          char* text = velkara_StatusOr_string_value(sentence);
          if (print) printf("  [%s] %s\n", conversation.id, text);
          free(text);
          ++sentences;
        }
        velkara_StatusOr_string_delete(sentence);
      }
      velkara_InputStream_string_delete(pieces);
      velkara_DataStream_string_delete(answer);
      velkara_BaseData_delete(result);
    } else if (print) {
      char* why = velkara_Status_ToString(velkara_StatusOr_SharedPtr_BaseData_status(box));
      fprintf(stderr, "  [%s] %s\n", conversation.id, why);
      free(why);
    }
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
  }
  velkara_InputStream_SharedPtr_BaseData_delete(conversation.results);
  free(conversation.id);
  return sentences;
}

/* A plain edge from `from` to `to`. */
static void connect(velkara_Graph_handle graph, velkara_Node_handle from, velkara_Node_handle to) {
  velkara_EdgeWrapper_handle edge = velkara_Graph_CreateEdge(graph, from, to);
  velkara_EdgeWrapper_Build(edge);
  velkara_EdgeWrapper_delete(edge);
}

static void text_agent(const char* model_dir) {
  /* Without a usable model, the section records one failure and returns before building anything. */
  velkara_LLMInterface_handle llm = local_llm(model_dir);
  velkara_TextGenerationConfig_handle generation;
  velkara_Node_handle messages, chat, sentences;
  velkara_Graph_handle graph;
  velkara_CompiledGraphInterface_handle compiled;
  velkara_ExecutorInterface_handle executor;
  Conversation first, second, cancelled;
  int sentences_read;
  CHECK(llm != NULL);
  if (llm == NULL) return;
  messages = messages_node();
  sentences = velkara_TextChunkingNodeHelper_CreateTextChunkingNode("sentences");
  graph = velkara_Graph_new("text_agent");
  generation = velkara_TextGenerationConfig_new();
  velkara_TextGenerationConfig_max_new_tokens_set(generation, 48);
  velkara_TextGenerationConfig_max_prompt_length_set(generation, 256);
  velkara_TextGenerationConfig_temperature_set(generation, 0.8f);
  velkara_TextGenerationConfig_top_p_set(generation, 0.95f);
  velkara_TextGenerationConfig_repetition_penalty_set(generation, 1.1f);
  /* true: the chat node passes the reply on as a stream of pieces while it is generated. */
  chat =
      velkara_LLMChatNodeHelper_CreateLLMChatNode_rcstd_string_std_shared_ptr_Sl_velkara_LLMInterface_SS_const_Sg__velkara_TextGenerationConfig_b(
          "chat", llm, generation, true);
  CHECK(chat != NULL);
  velkara_TextGenerationConfig_delete(generation);
  velkara_LLMInterface_delete(llm); /* the chat node shares the LLM */

  /* messages is the start node, chat a middle node and sentences the end node. Edges join them in
     that order, so each result is the chat reply split into sentences. */
  velkara_Graph_SetAsStart(graph, messages);
  velkara_Graph_AddNode(graph, chat);
  velkara_Graph_SetAsEnd(graph, sentences);
  connect(graph, messages, chat);
  connect(graph, chat, sentences);
  compiled = compile_graph(graph);
  executor = start_executor(compiled);

  /* Three conversations at once on the one executor; the third is cancelled at once. */
  first = ask(executor, "{\"question\": \"Where is the harbour?\"}");
  second = ask(executor, "{\"question\": \"What does the baker sell?\"}");
  cancelled = ask(executor, "{\"question\": \"Tell me a long story.\"}");
  /* Cancelled by id right after it starts. Its stream must still be drained and freed by listen. */
  velkara_ExecutorInterface_CancelExecution(executor, cancelled.id);
  printf("Text agent:\n");
  sentences_read = listen(first, true);
  sentences_read += listen(second, true);
  /* Counts only the two kept conversations, which must yield at least two sentences between them. */
  CHECK(sentences_read >= 2);
  listen(cancelled, false); /* ends, whatever it had said */

  /* Teardown follows the same order as in graph_of_own_nodes. The nodes are freed with their own
     kinds' delete functions. */
  velkara_GraphExecutorFactoryHelper_Destroy(executor);
  velkara_ExecutorInterface_delete(executor);
  velkara_CompiledGraphInterface_delete(compiled);
  velkara_Graph_delete(graph);
  velkara_Node_delete(messages);
  velkara_LLMChatNode_delete(chat);
  velkara_TextChunkingNode_delete(sentences);
}

int main(int argc, char** argv) {
  /* The version is only checked for containing a dot. */
  CHECK(strchr(velkara_Version(), '.') != NULL);
  statuses();
  samples();
  chat_messages();
  texts_and_sets();
  graph_of_own_nodes();
  /* The model directory is optional. Without it, the text agent is skipped and does not count as a
     failure. */
  if (argc > 1) text_agent(argv[1]);
  if (failures == 0) printf("C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
