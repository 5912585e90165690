/*
 * Fails the build when a helper macro of the two public headers is still
 * defined in the code that includes them: only the names of the interface may
 * reach a user's program.
 */
#ifndef NKM_TEST_HEADER_MACROS_H
#define NKM_TEST_HEADER_MACROS_H

#if defined(NKM_API)
#error "nkmapi.h leaves NKM_API defined"
#endif
#if defined(NKM7_API)
#error "nkm7api.h leaves NKM7_API defined"
#endif
#if defined(NKM_STATIC_ASSERT)
#error "a public header leaves NKM_STATIC_ASSERT defined"
#endif

#endif /* NKM_TEST_HEADER_MACROS_H */
