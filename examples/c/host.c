/* A C host of the Velkara C interface: statuses, vectors, maps and sets, every handle freed.
 * Exits 0 when every check holds; prints the first failed check otherwise. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bindings/velkara.h"

static int failures = 0;

#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Compares a returned text with the expected one and frees it. */
static bool text_is(char* text, const char* expected) {
  bool same = text != NULL && strcmp(text, expected) == 0;
  free(text);
  return same;
}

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

static void samples(void) {
  float source[16000];
  size_t i;
  double sum = 0;
  velkara_vector_float_handle audio;
  for (i = 0; i < 16000; ++i) source[i] = (float)i / 16000.0f;
  audio = velkara_memcpy_to_vector_float(source, 16000);
  CHECK(velkara_vector_float_size(audio) == 16000);
  CHECK(velkara_vector_float_capacity(audio) == 16000);
  for (i = 0; i < 16000; ++i) sum += velkara_vector_float_get(audio, (int32_t)i);
  CHECK(sum > 7999.0 && sum < 8000.0);
  velkara_vector_float_delete(audio);
}

static void chat_messages(void) {
  velkara_vector_map_string_string_handle messages = velkara_vector_map_string_string_new();
  velkara_map_string_string_handle message = velkara_map_string_string_new();
  velkara_map_string_string_handle first;
  velkara_map_string_string_set(message, "role", "user");
  velkara_map_string_string_set(message, "content", "Hello there.");
  velkara_vector_map_string_string_push_back(messages, message);
  velkara_map_string_string_set(message, "role", "assistant");
  velkara_vector_map_string_string_push_back(messages, message);
  velkara_map_string_string_delete(message);

  CHECK(velkara_vector_map_string_string_size(messages) == 2);
  first = velkara_vector_map_string_string_get(messages, 0); /* borrowed */
  CHECK(text_is(velkara_map_string_string_get(first, "role"), "user"));
  CHECK(velkara_map_string_string_has_key(first, "content"));
  CHECK(!velkara_map_string_string_has_key(first, NULL));
  velkara_vector_map_string_string_delete(messages);
}

static void texts_and_sets(void) {
  velkara_vector_string_handle stops = velkara_vector_string_new();
  velkara_HashMap_StringToHashSetString_handle paths = velkara_HashMap_StringToHashSetString_new();
  velkara_HashSet_String_handle members;
  velkara_vector_string_reserve(stops, 2);
  velkara_vector_string_push_back(stops, "</s>");
  velkara_vector_string_push_back(stops, NULL);
  CHECK(velkara_vector_string_capacity(stops) == 2);
  CHECK(text_is(velkara_vector_string_get(stops, 0), "</s>"));
  CHECK(text_is(velkara_vector_string_get(stops, 1), ""));
  velkara_vector_string_delete(stops);

  members = velkara_HashMap_StringToHashSetString___getitem__(paths, "entry"); /* borrowed */
  velkara_HashSet_String_add(members, "a");
  velkara_HashSet_String_add(members, "a");
  CHECK(velkara_HashSet_String_size(members) == 1);
  CHECK(velkara_HashMap_StringToHashSetString___contains__(paths, "entry"));
  CHECK(!velkara_HashMap_StringToHashSetString___contains__(paths, "other"));
  velkara_HashMap_StringToHashSetString_delete(paths);
}

int main(void) {
  CHECK(strchr(velkara_Version(), '.') != NULL);
  statuses();
  samples();
  chat_messages();
  texts_and_sets();
  if (failures == 0) printf("C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
