#pragma once

#include "common/Biquad.hpp"

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace lx_voice {

// Lines the playback up with the capture for the echo canceller, which needs the reference and the
// microphone in a fixed relation, sample for sample.
//
// The reference is read from the playback's history in lockstep with the capture, one block per
// captured block, where the streams' clocks place it at first: each side's callback time plus the
// latency its back end reports, smoothed into a line. Those times jitter and wander by
// milliseconds, far too much to steer by, so once placed the reading moves only for two reasons:
// - the clocks disagree with it by more than kJumpNs (a stream restarted, a server skipped);
// - the echo itself moved. Devices slip against each other (PulseAudio's null sinks by half a
//   millisecond every second or so, a loopback by its latency control, two real devices by their
//   clocks' drift), and each slip would send the cancellers' filters back to learning. So the
//   echo's delay behind the reference is measured (a coarse search up to kMaxDelayMs on a 2 kHz
//   copy over every half second of far-end speech, and a fine one a millisecond either side at
//   the full rate on every block) and the reading is moved to hold that delay where it was first
//   found. A change of room beyond the fine search's reach is taken once the coarse search has
//   seen it twice (or once, clearly).
//   Until then, from the moment the coarse search shows the echo clearly gone from where it is
//   held, or the microphone goes quiet while the far end talks (echoAway), the cancellers are
//   kept from the reference: the reading comes back to the delay they learnt, and what they
//   learnt of the room is still there when it does.
// - the echo drifts: where the playback and the capture run at rates apart (a loopback that
//   steers its latency by its rate, two devices' clocks), whole-frame moves come every few blocks
//   and the cancellers never settle. A loop fitted to the echo's places (to a fraction of a frame)
//   then sets the reading's pace, and the reference is interpolated where the loop puts it. A
//   loopback's pace also steps: from none to a dozen frames a second at once (it starts steering
//   its latency), which a line through the last sharp matches gives the loop at once; or, unseen,
//   while the far end pauses, after which the first clear matches put the reading right.
//
// Capture thread only; every buffer is made by the constructor: no lock, no allocation.
class RenderAligner {
public:
    // `historyFrames`: how much playback is kept (it must cover the playback stream's latency,
    // which is how early its blocks arrive, plus kMaxDelayMs).
    RenderAligner(int32_t rate, size_t channels, size_t historyFrames);

    // A playback block (10 ms, interleaved) whose first frame is played at `playNs`.
    void addRender(const int16_t* block, int64_t playNs);
    // The reference for the capture block `microphone` (10 ms, interleaved) whose first frame was
    // captured at `capturedNs`, into `out` (silence where the history has none). False when none
    // of it came from the history (no playback, or none played then).
    bool reference(int64_t capturedNs, const int16_t* microphone, int16_t* out);

    // Whether the echo has been found, and its delay behind the playback as the streams' clocks
    // time it (what the room and the devices add), in frames; it may be negative.
    bool echoFound() const { return _locked; }
    int echoDelayFrames() const { return _target - static_cast<int>(_moved + std::lround(_drifted)); }
    // Whether the reading follows a drift of the echo, and at what pace (playback frames per
    // captured frame, less one).
    bool following() const { return _following; }
    // Whether the echo has clearly left the place where it is held (the room changed) and has not
    // yet been found again: a canceller learning from this reference would unlearn the room it
    // knows, to which the reading is about to return.
    bool echoAway() const { return _away; }
    double drift() const { return _drift; }
    // The echo's delay behind the reference as the canceller gets it, once found.
    int referenceDelayFrames() const { return _target; }
    // The blocks the capture should be held back: while the playback comes too little ahead of the
    // reading (kSpareNs), and when the echo comes so soon after its playback that its reference must
    // be read later than has come by the time its capture block is processed (an echo is held at
    // least kLeastDelayMs behind its reference: WebRTC's canceller loses depth below about that). The caller holds the microphone's blocks back by this many (and asks for the
    // reference of the block it processes).
    int captureDelayBlocks() const { return _captureDelay; }
    int64_t moves() const { return _moves; }          // the fine and coarse moves so far
    int64_t realignments() const { return _realignments; }  // the clocks' corrections so far

    static constexpr int64_t kJumpNs = 50'000'000;
    // The reading is kept at least this much short of the newest playback: the playback comes a
    // playback latency ahead of its time but in whole blocks, and a reading close to the newest
    // frames would now and then find them not yet there. Where the streams leave less, the capture
    // is held back a block (captureDelayBlocks), which moves nothing the canceller sees.
    static constexpr int64_t kSpareNs = 3'000'000;
    static constexpr int kMaxDelayMs = 250;
    static constexpr int kNegativeMs = 15;  // how early the coarse search looks for the echo
    // An echo found less than kLeastDelayMs behind its reference, or more than kMostDelayMs, is
    // moved to kTargetDelayMs; one in between stays where it is (a move sends the cancellers' filters
    // back to learning).
    static constexpr int kTargetDelayMs = 15, kLeastDelayMs = 10, kMostDelayMs = 150;
    // The soonest an echo kept where found can be held, whole milliseconds: the coarse search finds
    // one at kLeastDelayMs a coarse frame or two short, and the fine one settles it either side.
    static constexpr int kLeastHeldMs = kLeastDelayMs - 2;
    static constexpr int kMaxCaptureDelay = 2;
    static constexpr int kMicLagBlocks = 2;  // the coarse search looks at the microphone this many blocks late

private:
    // A stream's clock: time = offset + index * period, the offset averaged over its blocks. It
    // becomes valid once kSettleBlocks times running agree within kSettleNs: a fresh stream's first
    // callbacks come in bursts, with times off by tens of milliseconds.
    struct Clock {
        static constexpr int kSettleBlocks = 20;
        static constexpr double kSettleNs = 4e6;
        bool valid = false;
        double offsetNs = 0;
        int64_t samples = 0;  // blocks averaged since it became valid
        double recent[kSettleBlocks] = {};
        int recentCount = 0, recentNext = 0;
        // Returns true when it (re)started: it became valid, or a time came more than kJumpNs off.
        bool add(int64_t index, int64_t ns);
    };

    // Channel 0 of frames [from, from + count) of the playback, contiguous (the history is kept
    // twice over), or null where the history does not reach.
    const float* span(int64_t from, size_t count) const;
    const float* coarseSpan(int64_t from, size_t count) const;
    void track(const int16_t* microphone);
    void coarse();
    void fine();
    void move(int frames);
    void restartCoarse();  // the coarse search's window afresh
    void restartFine();    // the fine search's memories afresh
    void restartMissing(); // the coarse sums since the fine search first missed, afresh
    // Moves the echo to `wanted` frames behind the reference, from `found`: at once when that reads
    // earlier, and as far as the playback that comes in time allows (holding the capture back if
    // needed) when later. Returns where the echo then is.
    int place(int found, int wanted);
    int64_t slack() const;  // frames the reading could move later and still find playback, lately
    bool readFollowing(int16_t* out, int64_t oldest) const;
    void advance();
    void followDrift(double offset, double match);
    bool paceStep(double ideal);
    // The loop's pace is under kFollowFps: the reading takes a frame more or less than a block
    // only now and then.
    bool stillPace() const { return std::abs(_loopRate) * _rate < kFollowFps; }
    bool resume(double ideal, bool clear);
    void resetDrift();
    double peakPart(const std::vector<double>& acc, int best) const;

    const int32_t _rate;
    const size_t _channels, _block;
    const int _decimation;  // to the coarse rate
    const int _coarseLags, _coarseNegative, _fineLags;
    const int64_t _spareFrames;  // kSpareNs in frames
    const size_t _historyFrames;
    std::vector<int16_t> _history;     // interleaved, twice over
    std::vector<float> _historyDiff;   // channel 0's first difference in the fine search's band, twice over
    int16_t _lastRender0 = 0, _lastMic0 = 0;
    lx_common::Biquad _renderBand, _micBand;  // the fine search's band (fineBand)
    std::vector<float> _coarseHistory; // channel 0 at the coarse rate, twice over
    size_t _coarseFrames;              // its length, once over
    int64_t _renderFrames = 0;   // absolute: frames ever added
    int64_t _captureBlocks = 0;  // absolute: capture blocks ever asked for
    int64_t _readFrame = 0;      // where the next reference starts, in the playback's frames
    int64_t _moved = 0;          // the echo's moves so far, added to where the clocks place it
    bool _aligned = false;
    Clock _renderClock, _captureClock;

    std::vector<float> _micDiff;  // this block, channel 0, first difference
    // The microphone's coarse sums of the last kMicLagBlocks + 1 blocks, with where each was read.
    std::vector<float> _micCoarse;
    std::vector<double> _refSquares;  // running sums of the coarse reference's squares, for one block
    int64_t _micRead[kMicLagBlocks + 1] = {};
    bool _micActive[kMicLagBlocks + 1] = {};
    size_t _micNext = 0;
    int _captureDelay = 0;
    int _pastPlayback = 0;  // blocks running whose reading went past the playback that has come
    // The least slack (newest playback frame less the reading's last) of the last second, and of
    // the second so far.
    int64_t _slackLeast = 0, _slackWindow = 0;
    int _slackBlocks = 0;
    bool _slackKnown = false;
    // The coarse search's correlations per lag, summed over blocks, with both signals' energies.
    struct CoarseSums {
        std::vector<double> acc;
        std::vector<double> refAt;  // the reference's energy at each lag
        double micEnergy = 0, refEnergy = 0;
        int blocks = 0;
        explicit CoarseSums(size_t lags) : acc(lags), refAt(lags) {}
        void clear() {
            std::fill(acc.begin(), acc.end(), 0.0);
            std::fill(refAt.begin(), refAt.end(), 0.0);
            micEnergy = refEnergy = 0;
            blocks = 0;
        }
        void add(double mic, double ref) {
            micEnergy += mic;
            refEnergy += ref;
            ++blocks;
        }
        // The lag of the strongest sum (either sign).
        int strongest() const {
            return static_cast<int>(std::max_element(acc.begin(), acc.end(), [](double x, double y) { return std::abs(x) < std::abs(y); }) -
                                    acc.begin());
        }
        // The strongest sum within `apart` lags of `at` (near), or beyond them (!near).
        double strongestAround(int at, int apart, bool near) const {
            double s = 0;
            for (size_t a = 0; a < acc.size(); ++a)
                if ((std::abs(static_cast<int>(a) - at) <= apart) == near) s = std::max(s, std::abs(acc[a]));
            return s;
        }
        // Lags a and a + 1 together. An echo whose delay falls between two coarse frames splits
        // its peak between them (both at 0.8 of a whole one, where a pitch period away may reach
        // as far): the pair holds it whole, wherever the frames fall.
        double pair(size_t a) const { return a + 1 < acc.size() ? std::hypot(acc[a], acc[a + 1]) : std::abs(acc[a]); }
        // The first lag of the strongest pair, and the strongest pair wholly beyond `apart` lags of it.
        int strongestPair() const {
            size_t best = 0;
            double most = pair(0);
            for (size_t a = 1; a < acc.size(); ++a)
                if (const double p = pair(a); p > most) {
                    most = p;
                    best = a;
                }
            return static_cast<int>(best);
        }
        double strongestPairApart(int at, int apart) const {
            double s = 0;
            for (size_t a = 0; a < acc.size(); ++a)
                if (static_cast<int>(a) + 1 < at - apart || static_cast<int>(a) > at + 1 + apart) s = std::max(s, pair(a));
            return s;
        }
    };
    CoarseSums _coarse;     // the window being searched
    CoarseSums _sinceMiss;  // since the fine search first missed the echo (the lost search starts from them)
    void checkAway(const CoarseSums& sums);
    static constexpr int kAwayBlocks = 15, kAwayMostBlocks = 100, kAwayLearntBlocks = 100;
    bool _away = false, _awayGaveUp = false;
    int _awayBlocks = 0;
    // The echo's strength at the held place (the microphone's energy over the reference's, in the
    // fine search's band), from clear matches; and the far-end blocks running, while missed, with
    // the microphone kSilentRoom below it: a room gone quiet (a loopback reloading) is away too.
    static constexpr double kSilentRoom = 0.1;
    static constexpr int kSilentBlocks = 5;
    double _echoGain = 0;
    int _silentBlocks = 0;
    int _heardBlocks = 0;  // far-end blocks in which the fine search found the echo where held, since it was placed
    std::vector<double> _fineAcc, _slowAcc;
    double _slowMicEnergy = 0, _slowRefEnergy = 0;
    double _fineMicEnergy = 0, _fineRefEnergy = 0;
    bool _locked = false;
    bool _settled = false;  // the held delay taken from the fine search since the echo was found
    int _target = 0;  // frames the echo is held behind the reference
    int _pendingShift = 0, _pendingCount = 0;
    static constexpr int kConfirmBlocks = 2;   // a fine move is seen in this many blocks running
    static constexpr double kBetterBy = 1.15;  // and beats the held place by this much
    int _candidate = -1, _confirmations = 0;
    static constexpr int kNoCandidate = -1'000'000;
    int _firstCandidate = kNoCandidate;  // the first search's last place that was not unique
    int _fineLost = 0;  // far-end blocks running in which the fine search did not find the echo
    int _fineHits = 0;  // once lost, blocks running in which it did
    static constexpr int kLostBlocks = 20;
    int64_t _moves = 0, _realignments = 0;

    // Following a drift (followDrift): the loop's place for the next reading (absolute, frames) and
    // pace (playback frames per captured frame, less one); the reading's fraction and pace while
    // it follows; the drift followed so far, in frames, which the clocks' check adds in.
    static constexpr int kTaps = 16, kPhases = 256;
    static constexpr double kLoopPosition = 0.15, kLoopRate = 0.15 * 0.15 / 4;  // critically damped, about 1 Hz
    static constexpr double kSlipFrames = 4, kNearSlipFrames = 1.5;
    static constexpr double kClearMatch = 0.8;  // a fine match this good places the echo to a frame
    // The drift, in frames a second, from which the reading follows: after kLoopSettle matches
    // beyond kFastFps, after kLoopSettleSlow beyond kFollowFps. (Two devices on one clock, or a
    // server's loopback that holds its latency, stay within a few tenths of a frame a second.)
    static constexpr double kFollowFps = 1.5, kFastFps = 10;
    static constexpr int kLoopSettle = 30, kLoopSettleSlow = 100, kEngageBlocks = 5, kReleaseBlocks = 300;
    static constexpr int kPaceMatches = 8, kPaceSpanBlocks = 12;
    static constexpr double kPaceMatch = 0.95, kPaceFit = 0.08, kPaceStepFps = 5, kPaceMostFps = 200;
    struct PacePoint {
        int64_t block = 0;  // the capture block
        double drift = 0;   // where the echo was found, less a block a block
    };
    PacePoint _pace[kPaceMatches];
    int _paceNext = 0, _paceCount = 0;
    // While following: after a pause of the far end (kResumeGapBlocks without a match), the pace
    // may have changed unseen (a loopback steering its latency does so now and then), and the echo
    // comes back off the reading by what it drifted meanwhile. Where the last kResumeMatches clear
    // matches, within kResumeMostBlocks of its return, agree (within kResumeSpread) that it is
    // kResumeLeast or more off, the reading goes there at once: the loop alone takes a tenth of a
    // second, through which the cancellers hear a room a frame off. The pace takes the offset over
    // the pause.
    static constexpr int kResumeGapBlocks = 10, kResumeMatches = 2, kResumeMostBlocks = 10;
    static constexpr double kResumeSpread = 0.2, kResumeLeast = 0.5;
    int64_t _lastLoopBlock = 0, _lastFineBlock = 0;  // the capture blocks of the loop's last match, the last far-end block
    bool _resuming = false;
    int64_t _resumeGap = 0, _resumeFrom = 0;
    double _resumeRate = 0, _resumePos = 0;  // the loop's pace and place at _resumeFrom
    int _resumeCount = 0;
    double _resumeErrors[kResumeMatches] = {};
    std::vector<float> _sinc;
    bool _loopValid = false, _following = false;
    double _loopPos = 0, _loopRate = 0, _frac = 0, _drift = 0, _drifted = 0, _slipError = 0;
    int _loopPoints = 0, _engage = 0, _release = 0, _slipRun = 0;
};

}  // namespace lx_voice
