/* The Velkara C interface.
 *
 * Ownership: every function that creates an object pairs with a *_delete or *_destroy function;
 * strings returned to the host are copies that the host frees with velkara_String_delete, unless a
 * function says otherwise.
 */
#ifndef VELKARA_BINDINGS_VELKARA_H_
#define VELKARA_BINDINGS_VELKARA_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version as "major.minor.patch"; a static string the host must not free. */
const char* velkara_Version(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* VELKARA_BINDINGS_VELKARA_H_ */
