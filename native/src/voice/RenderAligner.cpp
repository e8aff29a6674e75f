#include "voice/RenderAligner.hpp"

#include "common/Pcm.hpp"

#include <algorithm>
#include <cmath>

namespace lx_voice {

namespace {
// The clocks' offsets follow the last second or so (100 blocks); at first they are the plain mean.
constexpr double kSmoothing = 0.01;
constexpr int kCoarseRate = 2000;
constexpr int kCoarseWindowBlocks = 50;  // half a second of far-end speech per coarse search
constexpr int kFirstWindowBlocks = 30;
// Once the fine search has lost the echo, the coarse search starts afresh and looks this often:
// the room changed, and every window still holding the old room delays finding the new one.
constexpr int kLostWindowBlocks = 20, kLostMostBlocks = 100;
constexpr double kCoarseClear = 0.6, kClearUnique = 2.0;
constexpr int kRefoundBlocks = 3;
constexpr double kLoopFound = 0.35;
constexpr double kFirstAgainFound = 0.6;
// While the near end talks too, a block's match is lost in its speech: a slower memory (about ten
// blocks) of the same sums still finds the echo, where this much of the microphone follows it.
constexpr double kSlowDecay = 0.9, kSlowFound = 0.25;
// The fine search looks at the first difference (a sharp peak, moved clearly by a fraction of a
// frame) below here, speech's band: above it a microphone's hiss would bury the echo. At 16 kHz
// the difference spans hardly more, and is left as it is.
constexpr double kFineBandHz = 4000;
// A coarse peak counts only this much above the best lag more than kApartMs away: voiced speech
// correlates with itself a pitch period away, and the echo must stand out from that.
constexpr double kUnique = 1.15;
constexpr double kFirstStrongFound = 0.8, kFirstStrongUnique = 1.10;
constexpr int kApartMs = 2;
constexpr double kFineDecay = 0.3;       // the fine search remembers about a block and a half
constexpr double kCoarseFound = 0.4;     // normalised correlations that count as the echo
constexpr double kLostFound = 0.3;       // the same for a lost window's peak twice as high as any other
constexpr double kAwayFound = 0.4, kAwayUnique = 4.0;  // the echo elsewhere than held, by its true correlation there
constexpr double kFineFound = 0.5;
constexpr double kActivePower = 1e4;  // a reference block's power (16-bit scale): about -50 dBFS

lx_common::Biquad fineBand(int32_t rate) {
    return 4 * kFineBandHz >= rate ? lx_common::Biquad{} : lx_common::Biquad::lowpass(rate, kFineBandHz);
}

// Sum of a[i] * b[i]: four running sums, so that the loop pipelines without reassociating floats.
float dot(const float* a, const float* b, size_t n) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}
}  // namespace

bool RenderAligner::Clock::add(int64_t index, int64_t ns) {
    const double instant = static_cast<double>(ns) - static_cast<double>(index) * 1e7;
    if (valid && std::abs(instant - offsetNs) > static_cast<double>(kJumpNs)) {
        valid = false;
        recentCount = 0;
    }
    if (!valid) {
        recent[recentNext] = instant;
        recentNext = (recentNext + 1) % kSettleBlocks;
        recentCount = std::min(recentCount + 1, kSettleBlocks);
        if (recentCount < kSettleBlocks) return false;
        const auto [lo, hi] = std::minmax_element(recent, recent + kSettleBlocks);
        if (*hi - *lo > kSettleNs) return false;
        valid = true;
        offsetNs = 0;
        for (const double r : recent) offsetNs += r / kSettleBlocks;
        samples = kSettleBlocks;
        return true;
    }
    ++samples;
    offsetNs += (instant - offsetNs) * std::max(kSmoothing, 1.0 / static_cast<double>(samples));
    return false;
}

RenderAligner::RenderAligner(int32_t rate, size_t channels, size_t historyFrames)
    : _rate(rate),
      _channels(channels),
      _block(static_cast<size_t>(rate / 100)),
      _decimation(rate / kCoarseRate),
      _coarseLags(kCoarseRate * kMaxDelayMs / 1000),
      _coarseNegative(kCoarseRate * kNegativeMs / 1000),
      _fineLags(rate / 1500),
      _spareFrames(kSpareNs * rate / 1'000'000'000),
      _historyFrames(historyFrames),
      _history(2 * historyFrames * channels),
      _historyDiff(2 * historyFrames),
      _renderBand(fineBand(rate)),
      _micBand(fineBand(rate)),
      _coarseHistory(2 * (historyFrames / static_cast<size_t>(rate / kCoarseRate))),
      _coarseFrames(historyFrames / static_cast<size_t>(rate / kCoarseRate)),
      _micDiff(_block),
      _micCoarse((kMicLagBlocks + 1) * (_block / static_cast<size_t>(_decimation))),
      _refSquares((kMicLagBlocks + 1) * (_block / static_cast<size_t>(_decimation)) + static_cast<size_t>(_coarseLags + _coarseNegative)),
      _coarse(static_cast<size_t>(_coarseLags + _coarseNegative)),
      _sinceMiss(_coarse.acc.size()),
      _fineAcc(static_cast<size_t>(2 * _fineLags + 1)),
      _slowAcc(static_cast<size_t>(2 * _fineLags + 1)),
      _sinc(static_cast<size_t>((kPhases + 1) * kTaps)) {
    // Phase p interpolates at p / kPhases of a frame past the tap kTaps / 2 - 1; Blackman window.
    constexpr double kPi = 3.14159265358979323846;
    for (int p = 0; p <= kPhases; ++p) {
        double sum = 0;
        float* taps = _sinc.data() + static_cast<size_t>(p) * kTaps;
        for (int t = 0; t < kTaps; ++t) {
            const double x = static_cast<double>(t - (kTaps / 2 - 1)) - static_cast<double>(p) / kPhases;
            const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double w = (x + kTaps / 2.0) / kTaps;  // 0..1 across the window
            const double blackman = 0.42 - 0.5 * std::cos(2 * kPi * w) + 0.08 * std::cos(4 * kPi * w);
            taps[t] = static_cast<float>(sinc * blackman);
            sum += taps[t];
        }
        for (int t = 0; t < kTaps; ++t) taps[t] = static_cast<float>(taps[t] / sum);  // unity gain at DC
    }
}

void RenderAligner::addRender(const int16_t* block, int64_t playNs) {
    if (_renderClock.add(_renderFrames / static_cast<int64_t>(_block), playNs)) _aligned = false;
    const auto h = static_cast<int64_t>(_historyFrames);
    for (size_t i = 0; i < _block; ++i) {
        const auto at = static_cast<size_t>((_renderFrames + static_cast<int64_t>(i)) % h);
        const int16_t v = block[i * _channels];
        const float diff = _renderBand.run(static_cast<float>(v - _lastRender0));
        _lastRender0 = v;
        for (const size_t copy : {at, at + _historyFrames}) {
            std::copy(block + i * _channels, block + (i + 1) * _channels, _history.begin() + static_cast<std::ptrdiff_t>(copy * _channels));
            _historyDiff[copy] = diff;
        }
    }
    // The coarse copy: sums of _decimation frames (the block holds a whole number of them).
    const auto d = static_cast<size_t>(_decimation);
    const auto hc = static_cast<int64_t>(_coarseFrames);
    for (size_t j = 0; j < _block / d; ++j) {
        float sum = 0;
        for (size_t k = 0; k < d; ++k) sum += block[(j * d + k) * _channels];
        const auto at = static_cast<size_t>((_renderFrames / _decimation + static_cast<int64_t>(j)) % hc);
        _coarseHistory[at] = _coarseHistory[at + _coarseFrames] = sum;
    }
    _renderFrames += static_cast<int64_t>(_block);
}

const float* RenderAligner::span(int64_t from, size_t count) const {
    const int64_t oldest = std::max<int64_t>(0, _renderFrames - static_cast<int64_t>(_historyFrames));
    if (from < oldest || from + static_cast<int64_t>(count) > _renderFrames) return nullptr;
    return _historyDiff.data() + from % static_cast<int64_t>(_historyFrames);
}

const float* RenderAligner::coarseSpan(int64_t from, size_t count) const {
    const int64_t newest = _renderFrames / _decimation;
    const int64_t oldest = std::max<int64_t>(0, newest - static_cast<int64_t>(_coarseFrames));
    if (from < oldest || from + static_cast<int64_t>(count) > newest) return nullptr;
    return _coarseHistory.data() + from % static_cast<int64_t>(_coarseFrames);
}

bool RenderAligner::reference(int64_t capturedNs, const int16_t* microphone, int16_t* out) {
    if (_captureClock.add(_captureBlocks, capturedNs)) _aligned = false;
    ++_captureBlocks;
    if (_renderClock.valid) {
        // Where the playback is at the (smoothed) time this block was captured.
        const double at = _captureClock.offsetNs + static_cast<double>(_captureBlocks - 1) * 1e7;
        const auto placed = static_cast<int64_t>(std::llround((at - _renderClock.offsetNs) * _rate / 1e9 + _drifted)) + _moved;
        if (!_aligned || std::abs(static_cast<double>(placed - _readFrame)) * 1e9 / _rate > static_cast<double>(kJumpNs)) {
            if (_aligned) ++_realignments;
            // Where the clocks say, but a block and kSpareNs short of the newest playback at most:
            // the streams' reported latencies can be off by more than a block.
            _readFrame = std::min(placed, _renderFrames - 2 * static_cast<int64_t>(_block) - _spareFrames);
            _aligned = true;
            _away = _awayGaveUp = false;
            resetDrift();
            restartCoarse();
            restartFine();
            restartMissing();
        }
    }
    // Reading past the playback that has come, two blocks running: hold the capture back a block
    // (which the canceller does not see), or, held back as far as allowed, one side lost or gained
    // frames (a hole in a stream, a dropped period): back to where the playback is; the echo's
    // search then puts it right.
    if (_aligned && _renderClock.valid && _readFrame + static_cast<int64_t>(_block) > _renderFrames) {
        if (++_pastPlayback >= 2) {
            _pastPlayback = 0;
            if (_captureDelay < kMaxCaptureDelay) {
                ++_captureDelay;
            } else {
                move(static_cast<int>(_renderFrames - static_cast<int64_t>(_block) - _readFrame - _spareFrames));
            }
        }
    } else {
        _pastPlayback = 0;
    }
    if (_aligned && _renderClock.valid) {
        const int64_t slackNow = _renderFrames - (_readFrame + static_cast<int64_t>(_block));
        _slackWindow = _slackBlocks == 0 ? slackNow : std::min(_slackWindow, slackNow);
        if (++_slackBlocks == 100) {
            _slackLeast = _slackWindow;
            _slackKnown = true;
            _slackBlocks = 0;
            // Too little playback ahead of the reading, a second long: hold the capture back a block.
            if (_slackLeast < _spareFrames && _captureDelay < kMaxCaptureDelay) {
                ++_captureDelay;
                _slackLeast += static_cast<int64_t>(_block);
            }
        }
    }
    bool any = false;
    const int64_t oldest = std::max<int64_t>(0, _renderFrames - static_cast<int64_t>(_historyFrames));
    if (_following) {
        any = readFollowing(out, oldest);
    } else {
        for (size_t i = 0; i < _block; ++i) {
            const int64_t f = _readFrame + static_cast<int64_t>(i);
            int16_t* o = out + i * _channels;
            if (!_renderClock.valid || f < oldest || f >= _renderFrames) {
                std::fill(o, o + _channels, int16_t{0});
                continue;
            }
            const int16_t* frame = _history.data() + static_cast<size_t>(f % static_cast<int64_t>(_historyFrames)) * _channels;
            std::copy(frame, frame + _channels, o);
            any = true;
        }
    }
    if (any) track(microphone);
    advance();
    return any;
}

// The reference at the fractional place and pace the drift loop sets: each frame interpolated
// from the history by a windowed sinc (kTaps frames about it, the phase to 1/kPhases of a frame).
bool RenderAligner::readFollowing(int16_t* out, int64_t oldest) const {
    bool any = false;
    const auto h = static_cast<int64_t>(_historyFrames);
    for (size_t i = 0; i < _block; ++i) {
        const double at = _frac + static_cast<double>(i) * (1.0 + _drift);
        const double whole = std::floor(at);
        const int64_t f = _readFrame + static_cast<int64_t>(whole);
        int phase = static_cast<int>(std::lround((at - whole) * kPhases));
        int64_t centre = f;
        if (phase == kPhases) {
            phase = 0;
            ++centre;
        }
        int16_t* o = out + i * _channels;
        const int64_t first = centre - kTaps / 2 + 1;
        if (!_renderClock.valid || first < oldest || first + kTaps > _renderFrames) {
            std::fill(o, o + _channels, int16_t{0});
            continue;
        }
        const float* taps = _sinc.data() + static_cast<size_t>(phase) * kTaps;
        const int16_t* frames = _history.data() + static_cast<size_t>(first % h) * _channels;  // contiguous: kept twice over
        for (size_t c = 0; c < _channels; ++c) {
            float v = 0;
            for (int t = 0; t < kTaps; ++t) v += taps[t] * frames[static_cast<size_t>(t) * _channels + c];
            o[c] = lx_common::clampToPcm(v);
        }
        any = true;
    }
    return any;
}

// To the next block: the reading by a block at the pace followed, the drift loop likewise.
void RenderAligner::advance() {
    const auto block = static_cast<double>(_block);
    if (_loopValid) _loopPos += block * (1.0 + _loopRate);
    if (!_following) {
        _readFrame += static_cast<int64_t>(_block);
        return;
    }
    // The reading is the loop's place, which moves smoothly.
    const double next = _loopPos;
    const double whole = std::floor(next);
    _drifted += next - (static_cast<double>(_readFrame) + _frac + block);
    // A frame more or less than a block: the fine search's sums are a frame off. Where that is rare
    // (a still echo) they start afresh, for the pace's line (paceStep).
    if (static_cast<int64_t>(whole) != _readFrame + static_cast<int64_t>(_block) && stillPace()) restartFine();
    _readFrame = static_cast<int64_t>(whole);
    _frac = next - whole;
    _drift = _loopRate;
}

// The peak at `best` to a fraction of a frame: a parabola through it and its neighbours.
double RenderAligner::peakPart(const std::vector<double>& acc, int best) const {
    const double l = acc[static_cast<size_t>(best - 1 + _fineLags)], m = acc[static_cast<size_t>(best + _fineLags)],
                 r = acc[static_cast<size_t>(best + 1 + _fineLags)];
    const double d = l - 2 * m + r;
    return d < 0 ? std::clamp(0.5 * (l - r) / d, -0.5, 0.5) : 0.0;
}

// A sharp match's place, against the line of the last kPaceMatches, while the echo holds still
// (the reading not following, or following a still echo: a new room after a move). Where those
// lie on a line (within kPaceFit) whose pace is kPaceStepFps or more off the
// loop's, the echo began to drift at once (a loopback that starts steering its latency), faster
// than the loop could learn without leaving the reading a frame or more off meanwhile: the loop
// takes the line's place and pace, and the reading follows it from the next block. True when it
// did.
bool RenderAligner::paceStep(double ideal) {
    const auto block = static_cast<double>(_block);
    PacePoint& p = _pace[_paceNext];
    p.block = _captureBlocks;
    p.drift = ideal - static_cast<double>(_captureBlocks) * block;  // the echo's place less the nominal pace
    _paceNext = (_paceNext + 1) % kPaceMatches;
    _paceCount = std::min(_paceCount + 1, kPaceMatches);
    if (_paceCount < kPaceMatches) return false;
    const PacePoint& oldest = _pace[_paceNext];
    if (_captureBlocks - oldest.block > kPaceSpanBlocks) return false;
    // The least-squares line through them, against the blocks since the oldest.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const PacePoint& q : _pace) {
        const auto x = static_cast<double>(q.block - oldest.block);
        sx += x;
        sy += q.drift;
        sxx += x * x;
        sxy += x * q.drift;
    }
    const double n = kPaceMatches;
    const double d = n * sxx - sx * sx;
    if (d <= 0) return false;
    const double slope = (n * sxy - sx * sy) / d;  // frames per block
    const double icept = (sy - slope * sx) / n;
    double residual = 0;
    for (const PacePoint& q : _pace) {
        const double e = q.drift - (icept + slope * static_cast<double>(q.block - oldest.block));
        residual += e * e;
    }
    if (std::sqrt(residual / n) > kPaceFit) return false;
    const double rate = slope / block;
    const double loopRate = _loopValid ? _loopRate : 0.0;
    if (std::abs(rate - loopRate) * _rate < kPaceStepFps || std::abs(rate) * _rate > kPaceMostFps) return false;
    _loopValid = true;
    _loopRate = rate;
    _loopPos = icept + slope * static_cast<double>(_captureBlocks - oldest.block) + static_cast<double>(_captureBlocks) * block;
    _loopPoints = std::max(_loopPoints, kLoopSettleSlow);
    _slipRun = 0;
    _following = true;
    _release = 0;
    _paceCount = 0;
    _resuming = false;
    return true;
}

// Following, the first matches after a pause (see kResumeGapBlocks). True when it moved the loop.
bool RenderAligner::resume(double ideal, bool clear) {
    if (_following && _loopValid && _captureBlocks - _lastLoopBlock > kResumeGapBlocks) {
        _resuming = true;
        _resumeCount = 0;
        _resumeFrom = _captureBlocks;
        _resumeGap = _captureBlocks - _lastLoopBlock;
        _resumeRate = _loopRate;
        _resumePos = _loopPos;
    }
    _lastLoopBlock = _captureBlocks;
    if (!_following || !_resuming || !_loopValid) return false;
    // The blocks in which the far end comes back are partly silent, or the echo comes a little
    // later: their matches are poor, or a little off, and the first clear ones that agree count.
    // They are taken against the loop as it was (it goes on learning meanwhile), so that they
    // measure one place.
    if (_captureBlocks - _resumeFrom >= kResumeMostBlocks) {
        _resuming = false;
        return false;
    }
    if (!clear) return false;
    // Where the loop would be now, had it learnt nothing since the pause.
    const double unlearnt = _resumePos + static_cast<double>(_captureBlocks - _resumeFrom) * static_cast<double>(_block) * (1.0 + _resumeRate);
    std::copy(std::begin(_resumeErrors) + 1, std::end(_resumeErrors), std::begin(_resumeErrors));
    _resumeErrors[kResumeMatches - 1] = unlearnt - ideal;
    if (++_resumeCount < kResumeMatches) return false;
    const auto [least, most] = std::minmax_element(std::begin(_resumeErrors), std::end(_resumeErrors));
    if (*most - *least > kResumeSpread) return false;
    _resuming = false;
    double mean = 0;
    for (const double e : _resumeErrors) mean += e / kResumeMatches;
    // Off by more is a slip or a new room (see followDrift), not a pace changed unseen.
    if (std::abs(mean) < kResumeLeast || std::abs(mean) > kSlipFrames) return false;
    // The pace: at least what drifted that far over the pause (more, where it changed within it);
    // the loop learns the rest.
    _loopPos = unlearnt - mean;
    _loopRate = _resumeRate - mean / (static_cast<double>(_resumeGap) * static_cast<double>(_block));
    _slipRun = 0;
    restartFine();  // the sums were of the reading before
    return true;
}

void RenderAligner::resetDrift() {
    _paceCount = 0;
    _resuming = false;
    _loopValid = _following = false;
    _loopRate = _drift = _frac = 0;
    _loopPoints = _engage = _release = _slipRun = 0;
}

// The echo found `offset` frames (fractional) further behind than held in this block's reference.
// A second-order loop follows where the reading should be and at what pace: devices whose clocks
// run apart (or a loopback that steers its latency by its rate) make the echo drift, by up to a
// frame every few blocks, and a canceller's filter cannot follow a path that moves that fast.
// Once the pace is clearly off one, the reading follows the loop, fractionally.
void RenderAligner::followDrift(double offset, double match) {
    const bool clear = match >= kClearMatch;
    const double ideal = static_cast<double>(_readFrame) - offset;  // where this block's reading should have started
    // Only where the echo held still: a drifting one sweeps through the fractions of a frame, at
    // which the fine search's places bend a little off the line.
    if ((!_following || stillPace()) && match >= kPaceMatch && paceStep(ideal)) return;
    if (resume(ideal, clear)) return;
    if (!_loopValid) {
        _loopValid = true;
        _loopPos = _following ? static_cast<double>(_readFrame) + _frac : ideal;
        _loopPoints = 0;
    }
    double error = _loopPos - ideal;
    // A slip (the echo jumped by frames at once): the loop moves with it, its pace unchanged. Off by
    // less, in a clear match: the loop lags a pace that changes fast (a fresh loopback steering its
    // latency), and a canceller loses most of its depth a frame or two off: the place is taken at
    // once, and the pace learns from it as ever.
    const double slip = clear ? kNearSlipFrames : kSlipFrames;
    if (std::abs(error) > slip) {
        // Twice running, the same: a stray match is passed over.
        _slipRun = _slipRun > 0 && std::abs(error - _slipError) <= slip / 2 ? _slipRun + 1 : 1;
        _slipError = error;
        if (_slipRun >= 2) {
            _loopPos -= error;
            if (std::abs(error) <= kSlipFrames) _loopRate -= kLoopRate * error / static_cast<double>(_block);
            _slipRun = 0;
        }
        return;
    }
    _slipRun = 0;
    _loopPos -= kLoopPosition * error;
    _loopRate -= kLoopRate * error / static_cast<double>(_block);
    ++_loopPoints;
    const double framesPerSecond = std::abs(_loopRate) * _rate;
    if (!_following) {
        // A fast drift is plain soon; a slow one once the loop has seen more of it.
        const bool drifting = (_loopPoints >= kLoopSettle && framesPerSecond > kFastFps) ||
                              (_loopPoints >= kLoopSettleSlow && framesPerSecond > kFollowFps);
        _engage = drifting ? _engage + 1 : 0;
        if (_engage >= kEngageBlocks) {
            _following = true;
            _release = 0;
            // From here the reading is the loop's: the next block starts at its place.
        }
    } else {
        _release = framesPerSecond < kFollowFps / 2 ? _release + 1 : 0;
        if (_release >= kReleaseBlocks) {
            _following = false;
            _engage = 0;
            // Back to whole frames: the nearest.
            const double at = static_cast<double>(_readFrame) + _frac;
            const double r = std::nearbyint(at);
            _drifted += r - at;
            _readFrame = static_cast<int64_t>(r);
            _frac = 0;
            _drift = 0;
        }
    }
}

void RenderAligner::move(int frames) {
    _fineLost = _fineHits = _silentBlocks = 0;
    _resuming = false;
    _lastLoopBlock = _captureBlocks;  // the loop's next match is of the new place, not after a pause
    _away = _awayGaveUp = false;
    _readFrame += frames;
    _moved += frames;
    if (_following) _loopPos += frames;  // the reading is the loop's: it moves with it
    else if (std::abs(frames) > _fineLags) _loopValid = false;  // found far off: its place afresh
    // Found far off, the echo came another way (a new loopback, another device), whose pace is its
    // own: the old one would carry the reading off the echo by a frame every few tenths of a second
    // while the loop learns the new one.
    if (std::abs(frames) > _fineLags) {
        _paceCount = 0;
        _loopRate = 0;
        _heardBlocks = 0;
    }
    ++_moves;
    _pendingShift = _pendingCount = 0;
    restartCoarse();
    restartFine();
    restartMissing();
}

void RenderAligner::restartCoarse() {
    _coarse.clear();
}

void RenderAligner::restartMissing() {
    if (_sinceMiss.blocks > 0) _sinceMiss.clear();
}

void RenderAligner::restartFine() {
    std::fill(_fineAcc.begin(), _fineAcc.end(), 0.0);
    std::fill(_slowAcc.begin(), _slowAcc.end(), 0.0);
    _fineMicEnergy = _fineRefEnergy = _slowMicEnergy = _slowRefEnergy = 0;
}

int64_t RenderAligner::slack() const {
    const int64_t now = _renderFrames - (_readFrame + static_cast<int64_t>(_block));
    const int64_t least = _slackKnown ? std::min(_slackLeast, _slackBlocks > 0 ? _slackWindow : now) : now;
    return least - _spareFrames;
}

int RenderAligner::place(int found, int wanted) {
    int shift = wanted - found;  // reading later by s puts the echo s frames further behind
    if (shift > 0) {
        const auto block = static_cast<int64_t>(_block);
        const int64_t spare = std::max<int64_t>(0, slack());
        if (shift > spare) {  // hold the capture back by whole blocks, as far as allowed
            const auto more = static_cast<int>((shift - spare + block - 1) / block);
            const int delay = std::min(kMaxCaptureDelay, _captureDelay + more);
            const int64_t room = spare + (delay - _captureDelay) * block;
            _captureDelay = delay;
            shift = static_cast<int>(std::min<int64_t>(shift, room));
        }
    }
    if (shift != 0) move(shift);
    return found + shift;
}

void RenderAligner::track(const int16_t* microphone) {
    // This block's microphone, channel 0: its first difference and its coarse sums, kept with
    // where its reference was read and whether the far end talked in it.
    const auto d = static_cast<size_t>(_decimation);
    const size_t n = _block / d;
    float* coarseNow = _micCoarse.data() + _micNext * n;
    for (size_t j = 0; j < n; ++j) {
        float sum = 0;
        for (size_t k = 0; k < d; ++k) {
            const int16_t v = microphone[(j * d + k) * _channels];
            sum += v;
            _micDiff[j * d + k] = _micBand.run(static_cast<float>(v - _lastMic0));
            _lastMic0 = v;
        }
        coarseNow[j] = sum;
    }
    _micRead[_micNext] = _readFrame;
    bool active = false;
    const int64_t first = std::max<int64_t>(0, _renderFrames - static_cast<int64_t>(_historyFrames));
    if (_readFrame >= first && _readFrame + static_cast<int64_t>(_block) <= _renderFrames) {
        double power = 0;
        for (size_t i = 0; i < _block; ++i) {
            const int16_t v = _history[static_cast<size_t>((_readFrame + static_cast<int64_t>(i)) % static_cast<int64_t>(_historyFrames)) * _channels];
            power += static_cast<double>(v) * v;
        }
        active = power / static_cast<double>(_block) >= kActivePower;  // else there is no echo to find
    }
    _micActive[_micNext] = active;
    _micNext = (_micNext + 1) % (kMicLagBlocks + 1);
    coarse();
    if (_locked && active) fine();
}

// Whether the echo has clearly left the place where it is held: `sums` (gathered since the fine
// search first missed it) show a good match that stands well above anything at the held place, or
// the microphone went quiet while the far end talks (a room being changed, a loopback reloading).
// While the near end talks over the echo the fine search misses it too, but the echo is still
// where held, its sums peak there and the microphone is louder. Once away, it stays so until the
// echo is held again (found there, or the reading moved): a later window that matches less well
// elsewhere says nothing of the held place. A room not held again within kAwayMostBlocks of
// far-end speech is one the reading cannot reach: the cancellers then learn it as it comes.
void RenderAligner::checkAway(const CoarseSums& sums) {
    if (_away) {
        if (++_awayBlocks > kAwayMostBlocks) {
            _away = false;
            _awayGaveUp = true;
        }
        return;
    }
    if (_awayGaveUp) return;
    bool away = _silentBlocks >= kSilentBlocks;
    if (!away && sums.blocks >= kAwayBlocks) {
        const int apart = kCoarseRate * kApartMs / 1000;
        const int held = _target / _decimation + _coarseNegative;
        const int best = sums.strongest();
        const double atHeld = sums.strongestAround(held, apart, true);
        const double peak = std::abs(sums.acc[static_cast<size_t>(best)]);
        const double c = peak / std::sqrt(std::max(sums.micEnergy * sums.refAt[static_cast<size_t>(best)], 1e-9));
        away = std::abs(best - held) > apart && c >= kAwayFound && peak >= kAwayUnique * atHeld;
    }
    if (away) {
        _away = true;
        _awayBlocks = 0;
    }
}

// Accumulates the coarse correlations of the block kMicLagBlocks ago (so that the reference after
// it has come, for an echo that comes early); at the end of a window, places the echo.
void RenderAligner::coarse() {
    const size_t slot = _micNext;  // the oldest kept: kMicLagBlocks before the newest
    if (!_micActive[slot]) return;
    const size_t n = _block / static_cast<size_t>(_decimation);
    const float* mic = _micCoarse.data() + slot * n;
    const int64_t first = _micRead[slot] / _decimation;  // the coarse frame of its first sample
    const int lags = _coarseLags + _coarseNegative;
    const bool missing = _locked && _fineLost > 0 && _fineLost < kLostBlocks;
    // r[(_coarseLags - 1) + j - l] is the reference l coarse frames before the block's j-th sample,
    // for l from -_coarseNegative to _coarseLags - 1.
    const float* r = coarseSpan(first - (_coarseLags - 1), n + static_cast<size_t>(lags - 1));
    if (!r) return;
    // The reference's energy over the block at every lag, from running sums of its squares.
    const size_t span = n + static_cast<size_t>(lags - 1);
    _refSquares[0] = 0;
    for (size_t j = 0; j < span; ++j) _refSquares[j + 1] = _refSquares[j] + static_cast<double>(r[j]) * r[j];
    for (int a = 0; a < lags; ++a) {
        const int l = a - _coarseNegative;
        const float* rl = r + (_coarseLags - 1) - l;
        double s = 0;
        for (size_t j = 0; j < n; ++j) s += static_cast<double>(mic[j]) * rl[j];
        const auto from = static_cast<size_t>((_coarseLags - 1) - l);
        const double e = _refSquares[from + n] - _refSquares[from];
        _coarse.acc[static_cast<size_t>(a)] += s;
        _coarse.refAt[static_cast<size_t>(a)] += e;
        if (missing) {
            _sinceMiss.acc[static_cast<size_t>(a)] += s;
            _sinceMiss.refAt[static_cast<size_t>(a)] += e;
        }
    }
    double micEnergy = 0, refEnergy = 0;
    for (size_t j = 0; j < n; ++j) {
        micEnergy += static_cast<double>(mic[j]) * mic[j];
        const float v = r[(_coarseLags - 1) + j];
        refEnergy += static_cast<double>(v) * v;
    }
    _coarse.add(micEnergy, refEnergy);
    if (missing) _sinceMiss.add(micEnergy, refEnergy);
    const bool lost = _locked && _fineLost >= kLostBlocks;
    // (Not before the cancellers have heard the echo where it is held for a while: they have
    // learnt too little there to be worth keeping.)
    const bool learnt = _settled && _heardBlocks >= kAwayLearntBlocks;
    if (learnt && missing) checkAway(_sinceMiss);
    else if (learnt && lost) checkAway(_coarse);
    // The first search is short: until it has found the echo the canceller works blind. Lost, it
    // looks at once over what it has gathered since the fine search first missed the echo (a
    // changed room is gone from where it was held from that block on). Both then look again every
    // few blocks over all since (up to kLostMostBlocks): a short window alone seldom stands out
    // from speech's own periodicity, and a steady voice's pitch period away from the echo can
    // outdo it in one window (a synthetic voice held at 111 Hz, 9 ms), where the echo still wins
    // over the windows together.
    const bool growing = lost || !_locked;
    const int step = lost ? kLostWindowBlocks : kFirstWindowBlocks;
    const int blocks = _coarse.blocks;
    if (growing ? blocks % step != 0 : blocks < kCoarseWindowBlocks) return;
    // The first search weighs pairs of lags (see CoarseSums::pair): a window's peak split in two
    // matches at 0.67 where it holds 0.91 whole, and can stand out less than a pitch period's: the
    // search waits another window or two, or takes the wrong place. The pair's stronger lag is the
    // echo's. (A lost search keeps single lags: its windows hold the old room's blocks too, and
    // their thresholds are for those.)
    const int apart = kCoarseRate * kApartMs / 1000;
    int best = 0;
    double peak = 0, other = 0;
    if (_locked) {
        best = _coarse.strongest();
        peak = std::abs(_coarse.acc[static_cast<size_t>(best)]);
        other = _coarse.strongestAround(best, apart, false);
    } else {
        const int lead = _coarse.strongestPair();
        const auto l = static_cast<size_t>(lead);
        best = l + 1 < _coarse.acc.size() && std::abs(_coarse.acc[l + 1]) > std::abs(_coarse.acc[l]) ? lead + 1 : lead;
        peak = _coarse.pair(l);
        other = _coarse.strongestPairApart(lead, apart);
    }
    const double c = std::min(1.0, peak / std::sqrt(std::max(_coarse.micEnergy * _coarse.refEnergy, 1e-9)));
    if (!growing || blocks + step > kLostMostBlocks) restartCoarse();
    // A peak this clear, with the fine search lost, is the new room at once. A lost window need
    // only stand out so far, from a weaker match (kLostFound): one that still holds blocks from
    // before the new room was heard (a loopback that starts silent) matches weakly everywhere.
    const bool standsOut = peak >= kClearUnique * other;
    const bool clear = standsOut && (c >= kCoarseClear || lost);
    if (c < (lost && standsOut ? kLostFound : kCoarseFound)) return;
    const int found = (best - _coarseNegative) * _decimation;
    // The first search takes a strong match that stands out less: until the echo is found the
    // cancellers work blind, and a window of a loopback's echo matches its reference nearly
    // perfectly (0.9 and more) where speech's own periodicity reaches a little less.
    const bool firstStrong = !_locked && c >= kFirstStrongFound && peak >= kFirstStrongUnique * other;
    if (peak < kUnique * other && !firstStrong) {
        // Not unique in one window, but the first search may take the same place in two running:
        // speech's periodicity does not hold a peak still across windows, an echo does.
        const bool again = !_locked && _firstCandidate != kNoCandidate && std::abs(found - _firstCandidate) <= _decimation;
        _firstCandidate = !_locked && c >= kFirstAgainFound ? found : kNoCandidate;
        if (!again || c < kFirstAgainFound) return;
    }
    // (To within the coarse search's reach: it finds an echo 10 ms behind a coarse frame or two
    // short, as its frames fall where the blocks do.)
    const int least = _rate * kLeastDelayMs / 1000 - 2 * _decimation, most = _rate * kMostDelayMs / 1000;
    const int wanted = found >= least && found <= most ? found : _rate * kTargetDelayMs / 1000;
    if (!_locked) {
        _target = place(found, wanted);  // the fine search then tells it exactly
        _locked = true;
        _heardBlocks = 0;
        _settled = false;
        restartFine();
        return;
    }
    // The echo has left the fine search's reach (the room changed): the fine search has lost it,
    // and the coarse one has seen it elsewhere twice. (Voiced speech correlates with itself a pitch
    // period away, so a coarse peak alone is not enough while the fine search still holds the echo.)
    if (std::abs(found - _target) <= _fineLags || _fineLost < kLostBlocks) {
        _candidate = -1;
        return;
    }
    // A loopback's delay settles for a while after it starts: the two may differ by a little.
    if (_candidate >= 0 && std::abs(found - _candidate) <= _rate * kApartMs / 1000) {
        ++_confirmations;
    } else {
        _candidate = found;
        _confirmations = 1;
    }
    if (_confirmations < 2 && !clear) return;
    _candidate = -1;
    // Back where it was held, which the cancellers have learnt, if the playback allows. (The held
    // delay may lie a little outside [least, most]: the fine search settled it from the first place.)
    _target = place(found, _target);
}

// The echo within _fineLags of where it is held: a clearly better place, the same in
// kConfirmBlocks blocks running, is undone by moving the reading.
void RenderAligner::fine() {
    // Back from a pause of the far end: the sums kept are of where the reading was then.
    if (_following && _captureBlocks - _lastFineBlock > kResumeGapBlocks) restartFine();
    _lastFineBlock = _captureBlocks;
    const float* mic = _micDiff.data();
    const double micEnergy = dot(mic, mic, _block);
    double refEnergy = 0, held = 0;
    int best = 0;
    double bestValue = 0;
    for (int k = -_fineLags; k <= _fineLags; ++k) {
        // The echo `_target + k` frames behind: mic[i] against the reference at _readFrame + i - that.
        const float* r = span(_readFrame - _target - k, _block);
        if (!r) continue;
        double& acc = _fineAcc[static_cast<size_t>(k + _fineLags)];
        const double sum = dot(mic, r, _block);
        acc = acc * kFineDecay + sum;
        double& slow = _slowAcc[static_cast<size_t>(k + _fineLags)];
        slow = slow * kSlowDecay + sum;
        if (acc > bestValue) {
            bestValue = acc;
            best = k;
        }
        if (k == 0) {
            refEnergy = dot(r, r, _block);
            held = acc;
        }
    }
    _fineMicEnergy = _fineMicEnergy * kFineDecay + micEnergy;
    _fineRefEnergy = _fineRefEnergy * kFineDecay + refEnergy;
    _slowMicEnergy = _slowMicEnergy * kSlowDecay + micEnergy;
    _slowRefEnergy = _slowRefEnergy * kSlowDecay + refEnergy;
    const double c = bestValue / std::sqrt(std::max(_fineMicEnergy * _fineRefEnergy, 1e-9));
    if (c >= kFineFound && _heardBlocks < kAwayLearntBlocks) ++_heardBlocks;
    const double strength = _fineMicEnergy / std::max(_fineRefEnergy, 1e-9);
    if (c >= kClearMatch && std::abs(best) <= 1) _echoGain = _echoGain > 0 ? _echoGain + 0.05 * (strength - _echoGain) : strength;
    _silentBlocks = c < kFineFound && strength < kSilentRoom * _echoGain ? _silentBlocks + 1 : 0;
    // Lost or away, one block's match is not enough to be found again: speech matches itself by chance.
    if (c < kFineFound) {
        _fineHits = 0;
        // Clearly away: lost at once. Its search then looks first once the blocks since the first
        // miss make a lost window (they may be few: a room that went quiet is away within a few).
        const bool awayEarly = _away && _fineLost < kLostBlocks - 1;
        if (awayEarly) _fineLost = kLostBlocks - 1;
        if (++_fineLost == kLostBlocks) {
            // Lost: the coarse search looks at the new room alone, from the first block missed.
            std::copy(_sinceMiss.acc.begin(), _sinceMiss.acc.end(), _coarse.acc.begin());
            std::copy(_sinceMiss.refAt.begin(), _sinceMiss.refAt.end(), _coarse.refAt.begin());
            _coarse.micEnergy = _sinceMiss.micEnergy;
            _coarse.refEnergy = _sinceMiss.refEnergy;
            _coarse.blocks = awayEarly ? _sinceMiss.blocks : kLostWindowBlocks - 1;
            _candidate = -1;
            restartMissing();
        }
    } else if ((_fineLost < kLostBlocks && !_away) || ++_fineHits >= kRefoundBlocks) {
        _fineLost = _fineHits = 0;
        _away = _awayGaveUp = false;
        restartMissing();
    }
    // Just found, to a coarse frame: the canceller has been learning the echo where it is, so the
    // held delay becomes where the fine search finds it, the same in kConfirmBlocks blocks running,
    // and nothing moves.
    if (!_settled) {
        if (c < kFineFound || best <= -_fineLags || best >= _fineLags) {
            _pendingShift = _pendingCount = 0;
            return;
        }
        _pendingCount = best == _pendingShift ? _pendingCount + 1 : 1;
        _pendingShift = best;
        if (_pendingCount < kConfirmBlocks) return;
        _target += best;
        _settled = true;
        _pendingShift = _pendingCount = 0;
        restartFine();
        return;
    }
    // A drifting echo matches less well within a block than a still one: the loop takes weaker
    // matches than a move does (a stray one off by more than kSlipFrames is passed over).
    if (c >= kLoopFound && best > -_fineLags && best < _fineLags) {
        followDrift(best + peakPart(_fineAcc, best), c);
    } else {
        int slowBest = 0;
        for (int k = -_fineLags; k <= _fineLags; ++k)
            if (_slowAcc[static_cast<size_t>(k + _fineLags)] > _slowAcc[static_cast<size_t>(slowBest + _fineLags)]) slowBest = k;
        const double slowC = _slowAcc[static_cast<size_t>(slowBest + _fineLags)] /
                             std::sqrt(std::max(_slowMicEnergy * _slowRefEnergy, 1e-9));
        if (slowC >= kSlowFound && slowBest > -_fineLags && slowBest < _fineLags) followDrift(slowBest + peakPart(_slowAcc, slowBest), 0.0);
    }
    if (_following) return;  // the loop places the reading
    if (c < kFineFound || best == 0 || bestValue < kBetterBy * std::max(held, 0.0)) {
        _pendingShift = _pendingCount = 0;
        return;
    }
    if (best == _pendingShift) {
        ++_pendingCount;
    } else {
        _pendingShift = best;
        _pendingCount = 1;
    }
    // The echo is `best` frames further behind than held: read that much earlier.
    if (_pendingCount >= kConfirmBlocks) move(-best);
}

}  // namespace lx_voice
