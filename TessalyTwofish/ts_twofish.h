#ifndef TS_TWOFISH_H
#define TS_TWOFISH_H

/* Procedural shim over libgcrypt's Twofish block cipher. Results: 1 success, 0 failure.
   libgcrypt's process-wide settings (error handlers, secure memory) stay the program's. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ts_twofish_context ts_twofish_context;

int ts_twofish_initialize(void);
int ts_twofish_context_create(const uint8_t* key, size_t key_length, ts_twofish_context** result);
int ts_twofish_encrypt_block(ts_twofish_context* context, const uint8_t* input, uint8_t* output);
int ts_twofish_decrypt_block(ts_twofish_context* context, const uint8_t* input, uint8_t* output);
void ts_twofish_context_destroy(ts_twofish_context* context);
void ts_twofish_secure_zero(void* pointer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
