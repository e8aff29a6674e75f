//! C entry points over the crate's linear pipeline (AEC3 only: no noise suppression, no gain
//! control), for the candidate comparison program beside this folder.
use aec3::nodes::audio::AudioFormat;
use aec3::pipelines::linear;

pub struct Probe {
    pipeline: linear::LinearPipeline,
    erle: f64,
    delay_ms: i32,
}

// The pipeline for 10 ms blocks, AEC3 alone; `config` replaces the crate's default one.
fn make(rate: i32, channels: i32, post_filter: i32, config: Option<aec3::api::config::EchoCanceller3Config>) -> *mut Probe {
    let format = AudioFormat::ten_ms(rate as u32, channels as u16);
    let mut builder = linear::builder(format, format);
    if let Some(config) = config {
        builder = builder.aec3_config(config);
    }
    let built = builder
        .enable_noise_suppression(false)
        .enable_gain_controller2(false)
        .enable_post_filter(post_filter != 0)
        .export_metrics(true)
        .build();
    match built {
        Ok(pipeline) => Box::into_raw(Box::new(Probe { pipeline, erle: 0.0, delay_ms: 0 })),
        Err(_) => std::ptr::null_mut(),
    }
}

#[no_mangle]
pub extern "C" fn aec3_probe_create(rate: i32, channels: i32, post_filter: i32) -> *mut Probe {
    make(rate, channels, post_filter, None)
}

/// # Safety
/// `p` from create; `frame` holds `n` samples.
#[no_mangle]
pub unsafe extern "C" fn aec3_probe_render(p: *mut Probe, frame: *const f32, n: usize) -> i32 {
    let p = &mut *p;
    match p.pipeline.handle_render_frame(std::slice::from_raw_parts(frame, n)) {
        Ok(()) => 0,
        Err(_) => -1,
    }
}

/// # Safety
/// `p` from create; `input` and `output` hold `n` samples.
#[no_mangle]
pub unsafe extern "C" fn aec3_probe_capture(p: *mut Probe, input: *const f32, output: *mut f32, n: usize) -> i32 {
    let p = &mut *p;
    let r = p.pipeline.process_capture_frame(
        std::slice::from_raw_parts(input, n),
        std::slice::from_raw_parts_mut(output, n),
    );
    if let Ok(Some(m)) = p.pipeline.try_pull_metrics() {
        p.erle = m.payload().echo_return_loss_enhancement;
        p.delay_ms = m.payload().delay_ms;
    }
    match r {
        Ok(true) => 1,
        Ok(false) => 0,
        Err(_) => -1,
    }
}

/// # Safety
/// `p` from create.
#[no_mangle]
pub unsafe extern "C" fn aec3_probe_stats(p: *const Probe, erle: *mut f64, delay_ms: *mut i32) {
    *erle = (*p).erle;
    *delay_ms = (*p).delay_ms;
}

/// # Safety
/// `p` from create, or null.
#[no_mangle]
pub unsafe extern "C" fn aec3_probe_destroy(p: *mut Probe) {
    if !p.is_null() {
        drop(Box::from_raw(p));
    }
}

/// Like `aec3_probe_create`, with tuning bits: 1 linear filters long enough for a 300 ms tail
/// (80 blocks of 4 ms), 2 the echo path declared linear and stable, 4 near-end detection made
/// easier (the suppressor backs off sooner in double talk).
#[no_mangle]
pub extern "C" fn aec3_probe_create_tuned(rate: i32, channels: i32, post_filter: i32, tuning: i32) -> *mut Probe {
    let mut config = aec3::api::config::EchoCanceller3Config::default();
    if tuning & 1 != 0 {
        config.filter.main.length_blocks = 80;
        config.filter.main_initial.length_blocks = 80;
        config.filter.shadow.length_blocks = 80;
        config.filter.shadow_initial.length_blocks = 80;
    }
    if tuning & 2 != 0 {
        config.echo_removal_control.linear_and_stable_echo_path = true;
    }
    if tuning & 4 != 0 {
        config.suppressor.dominant_nearend_detection.enr_threshold = 0.1;
        config.suppressor.dominant_nearend_detection.snr_threshold = 10.0;
        config.suppressor.dominant_nearend_detection.trigger_threshold = 4;
    }
    make(rate, channels, post_filter, Some(config))
}
