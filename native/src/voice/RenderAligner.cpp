#include "voice/RenderAligner.hpp"

#include <algorithm>
#include <cmath>

namespace lx_voice {

namespace {
// The clocks' offsets follow the last second or so (100 blocks); at first they are the plain mean.
constexpr double kSmoothing = 0.01;
constexpr int kCoarseRate = 2000;
constexpr int kCoarseWindowBlocks = 50;  // half a second of far-end speech per coarse search
constexpr int kFirstWindowBlocks = 30;
// A coarse peak counts only this much above the best lag more than kApartMs away: voiced speech
// correlates with itself a pitch period away, and the echo must stand out from that.
constexpr double kUnique = 1.15;
constexpr int kApartMs = 2;
constexpr double kFineDecay = 0.3;       // the fine search remembers about a block and a half
constexpr double kCoarseFound = 0.4;     // normalised correlations that count as the echo
constexpr double kFineFound = 0.5;
constexpr double kActivePower = 1e4;  // a reference block's power (16-bit scale): about -50 dBFS
// How much of the way to the fitted line the reading goes per block: enough to follow a pace that
// steps, little enough that the search's noise moves it by hundredths of a frame.
constexpr double kFollowPlace = 0.3;
constexpr double kMaxPaceOff = 0.005;  // the pace stays within 0.5 % of the capture's
constexpr double kMaxDrift = 0.0025;    // a drift found after a while, per frame, at most

// Cubic (4-point Lagrange) interpolation at `t` in [0, 1) between y1 and y2.
float cubic(float y0, float y1, float y2, float y3, float t) {
    const float a = -t * (t - 1) * (t - 2) / 6, b = (t + 1) * (t - 1) * (t - 2) / 2;
    const float c = -(t + 1) * t * (t - 2) / 2, d = (t + 1) * t * (t - 1) / 6;
    return a * y0 + b * y1 + c * y2 + d * y3;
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
      _historyFrames(historyFrames),
      _history(2 * historyFrames * channels),
      _historyDiff(2 * historyFrames),
      _coarseHistory(2 * (historyFrames / static_cast<size_t>(rate / kCoarseRate))),
      _coarseFrames(historyFrames / static_cast<size_t>(rate / kCoarseRate)),
      _micDiff(_block),
      _micCoarse((kMicLagBlocks + 1) * (_block / static_cast<size_t>(_decimation))),
      _coarseAcc(static_cast<size_t>(_coarseLags + _coarseNegative)),
      _fineAcc(static_cast<size_t>(2 * _fineLags + 1)) {}

void RenderAligner::addRender(const int16_t* block, int64_t playNs) {
    if (_renderClock.add(_renderFrames / static_cast<int64_t>(_block), playNs)) _aligned = false;
    const auto h = static_cast<int64_t>(_historyFrames);
    for (size_t i = 0; i < _block; ++i) {
        const auto at = static_cast<size_t>((_renderFrames + static_cast<int64_t>(i)) % h);
        const int16_t v = block[i * _channels];
        const auto diff = static_cast<float>(v - _lastRender0);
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
    const auto block = static_cast<int64_t>(_block);
    const int64_t spare = kSpareNs * _rate / 1'000'000'000;
    if (_renderClock.valid) {
        // Where the playback is at the (smoothed) time this block was captured.
        const double at = _captureClock.offsetNs + static_cast<double>(_captureBlocks - 1) * 1e7;
        const double placed = std::round((at - _renderClock.offsetNs) * _rate / 1e9) + _moved;
        if (!_aligned || std::abs(placed - _readPos) * 1e9 / _rate > static_cast<double>(kJumpNs)) {
            if (_aligned) ++_realignments;
            // Where the clocks say, but a block and kSpareNs short of the newest playback at most:
            // the streams' reported latencies can be off by more than a block.
            _readPos = std::min(placed, static_cast<double>(_renderFrames - 2 * block - spare));
            _step = 1;
            _fitCount = _fitNext = 0;
            _aligned = true;
            _coarseBlocks = 0;
            std::fill(_coarseAcc.begin(), _coarseAcc.end(), 0.0);
            std::fill(_fineAcc.begin(), _fineAcc.end(), 0.0);
            _coarseMicEnergy = _coarseRefEnergy = _fineMicEnergy = _fineRefEnergy = 0;
        }
    }
    // Reading past the playback that has come, two blocks running: hold the capture back a block
    // (which the canceller does not see), or, held back as far as allowed, one side lost or gained
    // frames (a hole in a stream, a dropped period): back to where the playback is; the echo's
    // search then puts it right.
    if (_aligned && _renderClock.valid && readEnd() > _renderFrames) {
        if (++_pastPlayback >= 2) {
            _pastPlayback = 0;
            if (_captureDelay < kMaxCaptureDelay) {
                ++_captureDelay;
            } else {
                move(static_cast<double>(_renderFrames - readEnd() - spare));
            }
        }
    } else {
        _pastPlayback = 0;
    }
    if (_aligned && _renderClock.valid) {
        const int64_t slackNow = _renderFrames - readEnd();
        _slackWindow = _slackBlocks == 0 ? slackNow : std::min(_slackWindow, slackNow);
        if (++_slackBlocks == 100) {
            _slackLeast = _slackWindow;
            _slackKnown = true;
            _slackBlocks = 0;
            // Too little playback ahead of the reading, a second long: hold the capture back a block.
            if (_slackLeast < spare && _captureDelay < kMaxCaptureDelay) {
                ++_captureDelay;
                _slackLeast += block;
            }
        }
    }
    // The reference at the reading's pace, frame i at _readPos + i * _step of the playback; where
    // that is a whole frame (no drift yet) it is the frame itself.
    bool any = false;
    const int64_t oldest = std::max<int64_t>(0, _renderFrames - static_cast<int64_t>(_historyFrames));
    const auto h = static_cast<int64_t>(_historyFrames);
    for (size_t i = 0; i < _block; ++i) {
        const double x = _readPos + static_cast<double>(i) * _step;
        const double whole = std::floor(x);
        const auto f = static_cast<int64_t>(whole);
        const auto t = static_cast<float>(x - whole);
        int16_t* o = out + i * _channels;
        if (!_renderClock.valid || f - 1 < oldest || f + 2 >= _renderFrames) {
            std::fill(o, o + _channels, int16_t{0});
            continue;
        }
        any = true;
        const int16_t* y1 = _history.data() + static_cast<size_t>(f % h) * _channels;
        if (t == 0.0f) {
            std::copy(y1, y1 + _channels, o);
            continue;
        }
        // The history is kept twice over, so frames f - 1 to f + 2 lie one after another from f - 1's.
        const int16_t* y0 = _history.data() + static_cast<size_t>((f - 1) % h) * _channels;
        for (size_t c = 0; c < _channels; ++c) {
            const float v = cubic(y0[c], y0[_channels + c], y0[2 * _channels + c], y0[3 * _channels + c], t);
            o[c] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
        }
    }
    const double start = std::floor(_readPos);
    if (any) track(microphone, static_cast<int64_t>(start), _readPos - start);
    _readPos += static_cast<double>(_block) * _step;
    return any;
}

int64_t RenderAligner::readEnd() const {
    // The last frame's interpolation reaches two frames on.
    return static_cast<int64_t>(std::floor(_readPos + static_cast<double>(_block - 1) * _step)) + 3;
}

void RenderAligner::move(double frames, Move kind) {
    // A drift went that far off since the echo was last followed: the pace was off by as much (a
    // jump no pace within kMaxDrift explains is a new path).
    const double drift = frames / (static_cast<double>(std::max<int64_t>(1, _captureBlocks - _followedAt)) * static_cast<double>(_block));
    if (kind == Move::Drift && std::abs(drift) > kMaxDrift) kind = Move::NewPath;
    _fineLost = 0;
    _lastError = 0;
    _followedAt = _captureBlocks;  // the fine search then puts it right
    _readPos += frames;
    _moved += frames;
    ++_moves;
    if (kind == Move::Slip) {
        for (int i = 0; i < _fitCount; ++i) _fitPlace[i] += frames;
    } else if (kind == Move::Drift) {
        _step = std::clamp(_step + drift, 1 - kMaxPaceOff, 1 + kMaxPaceOff);
    } else {
        _fitCount = _fitNext = 0;
    }
    _pending = false;
    _coarseBlocks = 0;
    std::fill(_coarseAcc.begin(), _coarseAcc.end(), 0.0);
    std::fill(_fineAcc.begin(), _fineAcc.end(), 0.0);
    _coarseMicEnergy = _coarseRefEnergy = _fineMicEnergy = _fineRefEnergy = 0;
}

int64_t RenderAligner::slack() const {
    const int64_t now = _renderFrames - readEnd();
    const int64_t least = _slackKnown ? std::min(_slackLeast, _slackBlocks > 0 ? _slackWindow : now) : now;
    return least - static_cast<int64_t>(kSpareNs * _rate / 1'000'000'000);
}

int RenderAligner::place(int found, int wanted, Move kind) {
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
    if (shift != 0) move(shift, kind);
    return found + shift;
}

void RenderAligner::track(const int16_t* microphone, int64_t start, double phase) {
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
            _micDiff[j * d + k] = static_cast<float>(v - _lastMic0);
            _lastMic0 = v;
        }
        coarseNow[j] = sum;
    }
    _micRead[_micNext] = start;
    bool active = false;
    const int64_t first = std::max<int64_t>(0, _renderFrames - static_cast<int64_t>(_historyFrames));
    if (start >= first && start + static_cast<int64_t>(_block) <= _renderFrames) {
        double power = 0;
        for (size_t i = 0; i < _block; ++i) {
            const int16_t v = _history[static_cast<size_t>((start + static_cast<int64_t>(i)) % static_cast<int64_t>(_historyFrames)) * _channels];
            power += static_cast<double>(v) * v;
        }
        active = power / static_cast<double>(_block) >= kActivePower;  // else there is no echo to find
    }
    _micActive[_micNext] = active;
    _micNext = (_micNext + 1) % (kMicLagBlocks + 1);
    coarse();
    if (_locked && active) fine(start, phase);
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
    // r[(_coarseLags - 1) + j - l] is the reference l coarse frames before the block's j-th sample,
    // for l from -_coarseNegative to _coarseLags - 1.
    const float* r = coarseSpan(first - (_coarseLags - 1), n + static_cast<size_t>(lags - 1));
    if (!r) return;
    for (int a = 0; a < lags; ++a) {
        const int l = a - _coarseNegative;
        const float* rl = r + (_coarseLags - 1) - l;
        double s = 0;
        for (size_t j = 0; j < n; ++j) s += static_cast<double>(mic[j]) * rl[j];
        _coarseAcc[static_cast<size_t>(a)] += s;
    }
    for (size_t j = 0; j < n; ++j) {
        _coarseMicEnergy += static_cast<double>(mic[j]) * mic[j];
        const float v = r[(_coarseLags - 1) + j];
        _coarseRefEnergy += static_cast<double>(v) * v;
    }
    // The first search is short: until it has found the echo the canceller works blind. So is
    // one near where it was held once the fine search lost it (it drifted while the far end was
    // silent, the pace a little off), each of its blocks sent back unmatched.
    const bool lost = _locked && _fineLost >= kLostBlocks;
    if (++_coarseBlocks < (_locked && !lost ? kCoarseWindowBlocks : kFirstWindowBlocks)) return;
    int best = 0;
    for (int a = 1; a < lags; ++a)
        if (std::abs(_coarseAcc[static_cast<size_t>(a)]) > std::abs(_coarseAcc[static_cast<size_t>(best)])) best = a;
    const int apart = kCoarseRate * kApartMs / 1000;
    double other = 0;
    for (int a = 0; a < lags; ++a)
        if (std::abs(a - best) > apart) other = std::max(other, std::abs(_coarseAcc[static_cast<size_t>(a)]));
    const double peak = std::abs(_coarseAcc[static_cast<size_t>(best)]);
    const double c = peak / std::sqrt(std::max(_coarseMicEnergy * _coarseRefEnergy, 1e-9));
    std::fill(_coarseAcc.begin(), _coarseAcc.end(), 0.0);
    _coarseMicEnergy = _coarseRefEnergy = 0;
    _coarseBlocks = 0;
    if (c < kCoarseFound || peak < kUnique * other) return;
    const int found = (best - _coarseNegative) * _decimation;
    const int least = _rate * kLeastDelayMs / 1000, most = _rate * kMostDelayMs / 1000;
    const int wanted = found >= least && found <= most ? found : _rate * kTargetDelayMs / 1000;
    if (!_locked) {
        _target = place(found, wanted);  // the fine search then puts it there exactly
        _locked = true;
        std::fill(_fineAcc.begin(), _fineAcc.end(), 0.0);
        _fineMicEnergy = _fineRefEnergy = 0;
        return;
    }
    // The echo has left the fine search's reach (the room changed): the fine search has lost it,
    // and the coarse one has seen it elsewhere twice. (Voiced speech correlates with itself a pitch
    // period away, so a coarse peak alone is not enough while the fine search still holds the echo.)
    if (std::abs(found - _target) <= _fineLags || !lost) {
        _candidate = -1;
        return;
    }
    // Near where it was held, it drifted while the far end was silent (the pace a little off): taken
    // at once, each of its blocks sent back unmatched meanwhile.
    if (std::abs(found - _target) <= _rate * kNearMs / 1000) {
        _candidate = -1;
        place(found, _target, Move::Drift);
        return;
    }
    if (_candidate >= 0 && std::abs(found - _candidate) <= _decimation) {
        ++_confirmations;
    } else {
        _candidate = found;
        _confirmations = 1;
    }
    if (_confirmations < 2) return;
    _candidate = -1;
    // Back where it was held, which the cancellers have learnt, if the playback allows.
    _target = place(found, _target >= least && _target <= most ? _target : wanted);
}

// The echo within _fineLags of where it is held, to a fraction of a frame: within kTrackFrames it
// is followed (place and pace); a clearly better place farther off, the same in kConfirmBlocks
// blocks running, is undone by moving the reading.
void RenderAligner::fine(int64_t start, double phase) {
    const float* mic = _micDiff.data();
    const double micEnergy = dot(mic, mic, _block);
    double refEnergy = 0, held = 0;
    int best = 0;
    double bestValue = 0;
    for (int k = -_fineLags; k <= _fineLags; ++k) {
        // The echo `_target + k` frames behind the block's first whole frame: mic[i] against the
        // playback at start + i - that.
        const float* r = span(start - _target - k, _block);
        if (!r) continue;
        double& acc = _fineAcc[static_cast<size_t>(k + _fineLags)];
        acc = acc * kFineDecay + dot(mic, r, _block);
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
    const double c = bestValue / std::sqrt(std::max(_fineMicEnergy * _fineRefEnergy, 1e-9));
    _fineLost = c < kFineFound ? _fineLost + 1 : 0;
    if (c < kFineFound) return;
    // The peak between whole lags (a parabola through its neighbours), then what the reading
    // adds: the reference started `phase` into the frame, and moved off whole frames by the pace
    // over the block (its middle counts).
    double peak = best;
    if (best > -_fineLags && best < _fineLags) {
        const double l = _fineAcc[static_cast<size_t>(best - 1 + _fineLags)];
        const double r = _fineAcc[static_cast<size_t>(best + 1 + _fineLags)];
        const double curve = l - 2 * bestValue + r;
        if (curve < 0) peak += std::clamp(0.5 * (l - r) / curve, -0.5, 0.5);
    }
    const double error = peak + phase + (_step - 1) * static_cast<double>(_block - 1) / 2;
    // Near where it is held, or where it was found just before (a pace a little off moves it a
    // frame or so a block), the echo is followed. Farther, it jumped: the same twice running, a
    // move undoes that (the reading earlier by `error`).
    const bool near = std::abs(error) <= kTrackFrames ||
                      (_captureBlocks - _followedAt <= kSlipBlocks && std::abs(error - _lastError) <= kSameFrames);
    if (near) {
        _pending = false;
        _lastError = error;
        follow(error);
        return;
    }
    if (_pending && std::abs(error - _pendingError) <= kSameFrames) {
        move(-error, Move::Slip);
        return;
    }
    _pending = true;
    _pendingError = error;
}

void RenderAligner::follow(double error) {
    _followedAt = _captureBlocks;
    const auto block = static_cast<double>(_block);
    const auto now = static_cast<double>(_captureBlocks - 1);
    _fitBlock[_fitNext] = now;
    _fitPlace[_fitNext] = _readPos - error;  // where this block's reading should have started
    _fitNext = (_fitNext + 1) % kFitPoints;
    _fitCount = std::min(_fitCount + 1, kFitPoints);
    // The line through the places, least squares, about this block and this place.
    double next = _readPos - error + block * _step;
    if (_fitCount >= kFitLeast) {
        const double origin = _readPos - error;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int i = 0; i < _fitCount; ++i) {
            const double x = _fitBlock[i] - now, y = _fitPlace[i] - origin;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double n = _fitCount, det = n * sxx - sx * sx;
        if (det > 0) {
            const double slope = (n * sxy - sx * sy) / det;  // playback frames per capture block
            const double at = (sy - slope * sx) / n;
            _step = std::clamp(slope / block, 1 - kMaxPaceOff, 1 + kMaxPaceOff);
            next = origin + at + slope;
        }
    }
    // Part of the way to the line for the next block (the caller then adds a block at the pace).
    const double shift = kFollowPlace * (next - block * _step - _readPos);
    _readPos += shift;
    _moved += shift;
}

}  // namespace lx_voice
