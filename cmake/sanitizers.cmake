# Sanitizer builds. 'address' combines AddressSanitizer and UndefinedBehaviorSanitizer and makes every
# report fatal; 'thread' is ThreadSanitizer.
if(VELKARA_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VELKARA_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELKARA_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown VELKARA_SANITIZER '${VELKARA_SANITIZER}'.")
endif()
