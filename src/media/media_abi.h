#pragma once
/* The boundary between the server and pelmor-media.so, the module that holds
 * everything linked to libvips and libav*. The server loads it on its first
 * thumbnail, so a server that never makes one never maps those libraries.
 * Plain C on purpose: no C++ type, exception or allocator crosses it, and
 * the module and the executable only have to agree on what is written here.
 * Change anything below and PELMOR_MEDIA_ABI goes up by one. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELMOR_MEDIA_ABI 1

/* What a call came to; the loader turns each into its own error. */
enum pelmor_media_code {
  PELMOR_MEDIA_OK = 0,
  PELMOR_MEDIA_NO_THUMBNAIL = 1,    /* not a picture or video we read */
  PELMOR_MEDIA_TOO_MANY_PIXELS = 2, /* declares more than max_pixels */
  PELMOR_MEDIA_TIMEOUT = 3,         /* time_limit_ms passed */
  PELMOR_MEDIA_FAILED = 4,          /* anything else: a damaged file, out of memory */
};

typedef struct pelmor_media_limits {
  int64_t max_pixels;
  int64_t time_limit_ms;
} pelmor_media_limits;

/* PELMOR_MEDIA_ABI as the module was built; the loader refuses another. */
int pelmor_media_abi(void);

/* Starts the libraries (once; later calls return at once). 0 when they run;
 * else non-zero with *error a text to free with pelmor_media_free. */
int pelmor_media_init(char** error);

/* The WebP thumbnail of the open file fd (read with pread, never by name),
 * longer side at most side. PELMOR_MEDIA_OK: *out holds *out_len bytes.
 * Otherwise *out is a NUL-terminated text saying why (may be null when even
 * that could not be allocated). Either way *out goes to pelmor_media_free. */
int pelmor_media_thumbnail(int fd, int side, const pelmor_media_limits* limits, char** out, size_t* out_len);

void pelmor_media_free(void* p);

#ifdef __cplusplus
}
#endif
