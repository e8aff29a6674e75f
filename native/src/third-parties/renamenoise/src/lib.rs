//! The `renamenoise_` C functions (see `renamenoise.h`) over `nnnoiseless::DenoiseState`.
//!
//! Every export catches panics: a Rust panic must never unwind into C or C++ frames.

use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr;

use nnnoiseless::DenoiseState;

const FRAME_SIZE: usize = DenoiseState::FRAME_SIZE;

/// The state handed to C as an opaque `ReNameNoiseDenoiseState*`.
pub struct ReNameNoiseDenoiseState {
    inner: Box<DenoiseState<'static>>,
}

/// Stands for model data in the C signature; only the built-in model exists here.
#[repr(C)]
pub struct ReNameNoiseModel {
    _private: [u8; 0],
}

#[no_mangle]
pub extern "C" fn renamenoise_get_frame_size() -> i32 {
    FRAME_SIZE as i32
}

#[no_mangle]
pub extern "C" fn renamenoise_create(model: *mut ReNameNoiseModel) -> *mut ReNameNoiseDenoiseState {
    if !model.is_null() {
        return ptr::null_mut();
    }
    match catch_unwind(|| Box::new(ReNameNoiseDenoiseState { inner: DenoiseState::new() })) {
        Ok(state) => Box::into_raw(state),
        Err(_) => ptr::null_mut(),
    }
}

/// # Safety
/// `st` is NULL or a pointer from `renamenoise_create` that has not been destroyed yet.
#[no_mangle]
pub unsafe extern "C" fn renamenoise_destroy(st: *mut ReNameNoiseDenoiseState) {
    if st.is_null() {
        return;
    }
    // A panic while dropping leaks the state rather than unwinding into the caller.
    let _ = catch_unwind(AssertUnwindSafe(|| drop(Box::from_raw(st))));
}

/// # Safety
/// `st` is a live state from `renamenoise_create`; `input` points to `FRAME_SIZE` readable
/// floats and `out` to `FRAME_SIZE` writable floats. `out` may equal `input`.
#[no_mangle]
pub unsafe extern "C" fn renamenoise_process_frame(
    st: *mut ReNameNoiseDenoiseState,
    out: *mut f32,
    input: *const f32,
) -> f32 {
    if st.is_null() || out.is_null() || input.is_null() {
        return 0.0;
    }
    // Read the whole input before anything is written: the caller may pass the same buffer
    // twice, and Rust slices over it must never alias a mutable one.
    let mut frame_in = [0.0f32; FRAME_SIZE];
    ptr::copy_nonoverlapping(input, frame_in.as_mut_ptr(), FRAME_SIZE);
    let state = &mut *st;
    let mut frame_out = [0.0f32; FRAME_SIZE];
    let result = catch_unwind(AssertUnwindSafe(|| state.inner.process_frame(&mut frame_out, &frame_in)));
    match result {
        Ok(probability) => {
            ptr::copy_nonoverlapping(frame_out.as_ptr(), out, FRAME_SIZE);
            probability
        }
        Err(_) => {
            ptr::write_bytes(out, 0, FRAME_SIZE);
            0.0
        }
    }
}
