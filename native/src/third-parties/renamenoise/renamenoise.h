/* Noise suppressor with a built-in speech model: 48 kHz mono frames of
 * renamenoise_get_frame_size() samples, as floats on the 16-bit scale
 * (-32768.0 ... 32767.0). Implemented in Rust over nnnoiseless (src/lib.rs). */
#ifndef RENAMENOISE_H
#define RENAMENOISE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ReNameNoiseDenoiseState ReNameNoiseDenoiseState;
typedef struct ReNameNoiseModel ReNameNoiseModel;

/* Samples per frame (480: 10 ms at 48 kHz). */
int renamenoise_get_frame_size(void);

/* A new state using the built-in model when model is NULL. Only the built-in model is
 * available: any other model, or a failure to build the state, returns NULL. */
ReNameNoiseDenoiseState *renamenoise_create(ReNameNoiseModel *model);

/* Releases a state from renamenoise_create; NULL is ignored. */
void renamenoise_destroy(ReNameNoiseDenoiseState *st);

/* Denoises one frame from in into out and returns the frame's voice probability (0 ... 1).
 * out may be the same buffer as in. Returns 0.0 without touching out if an argument is NULL
 * or the suppressor fails. */
float renamenoise_process_frame(ReNameNoiseDenoiseState *st, float *out, const float *in);

#ifdef __cplusplus
}
#endif

#endif /* RENAMENOISE_H */
