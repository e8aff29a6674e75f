//! Nothing of its own: the crate exists so that cargo builds (and Cargo.lock pins) opusic-sys,
//! whose build script compiles libopus. The C++ build links that libopus.a directly.
#![no_std]
