#include "TessalyTwofish/ts_twofish.h"

#include <gcrypt.h>
#include <stdlib.h>

struct ts_twofish_context {
    gcry_cipher_hd_t handle;
};

void ts_twofish_secure_zero(void* pointer, size_t length) {
    if (pointer == NULL || length == 0) return;
    volatile uint8_t* p = (volatile uint8_t*)pointer;
    for (size_t i = 0; i < length; ++i) p[i] = 0;
}

int ts_twofish_initialize(void) {
    /* The version check comes first whoever else uses libgcrypt in the process; it only
       sets up libgcrypt's internals. */
    if (gcry_check_version(GCRYPT_VERSION) == NULL) return 0;
    /* Handlers and secure memory belong to the program. Only when nobody has finished the
       initialisation does this library do it, the way libgcrypt documents with secure
       memory kept on, so later users (libsecret) still get theirs. */
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 16384, 0);
        gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    /* libgcrypt runs Twofish's known-answer test on the first key it prepares; here the
       algorithm must at least be present and enabled. */
    return gcry_cipher_algo_info(GCRY_CIPHER_TWOFISH, GCRYCTL_TEST_ALGO, NULL, NULL) == 0;
}

int ts_twofish_context_create(const uint8_t* key, size_t key_length, ts_twofish_context** result) {
    if (key == NULL || result == NULL) return 0;
    if (key_length > 32 || (key_length != 16 && key_length != 24 && key_length != 32)) return 0;
    *result = NULL;
    /* libgcrypt offers Twofish with 128- and 256-bit keys only. */
    int algorithm = key_length == 32 ? GCRY_CIPHER_TWOFISH : key_length == 16 ? GCRY_CIPHER_TWOFISH128 : 0;
    ts_twofish_context* context = calloc(1, sizeof *context);
    if (context == NULL) return 0;
    int ok = 0;
    if (algorithm != 0 && gcry_cipher_open(&context->handle, algorithm, GCRY_CIPHER_MODE_ECB, 0) == 0) {
        ok = gcry_cipher_setkey(context->handle, key, key_length) == 0;
    }
    if (!ok) {
        ts_twofish_context_destroy(context);
        return 0;
    }
    *result = context;
    return 1;
}

static int run_block(ts_twofish_context* context, const uint8_t* input, uint8_t* output, int encrypt) {
    if (context == NULL || input == NULL || output == NULL) return 0;
    gcry_error_t status = encrypt ? gcry_cipher_encrypt(context->handle, output, 16, input, 16)
                                  : gcry_cipher_decrypt(context->handle, output, 16, input, 16);
    const int ok = status == 0;
    if (!ok) ts_twofish_secure_zero(output, 16);
    return ok;
}

int ts_twofish_encrypt_block(ts_twofish_context* context, const uint8_t* input, uint8_t* output) {
    return run_block(context, input, output, 1);
}

int ts_twofish_decrypt_block(ts_twofish_context* context, const uint8_t* input, uint8_t* output) {
    return run_block(context, input, output, 0);
}

void ts_twofish_context_destroy(ts_twofish_context* context) {
    if (context == NULL) return;
    /* gcry_cipher_close wipes the key schedule it holds. */
    if (context->handle != NULL) gcry_cipher_close(context->handle);
    ts_twofish_secure_zero(context, sizeof *context);
    free(context);
}
