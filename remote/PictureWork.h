#pragma once
// The bound on pictures made for single requests: a JPEG scaled to the size
// a client asks for, a clip's thumbnail. Such a picture costs memory in
// proportion to its size (a 4096 x 4096 one holds 64 MB of scaled rows while
// it is made), so the server makes at most Slots() of them at once, plus one
// more turn kept for small pictures.
//
// The turns are shared by client, not by arrival: a client (its address, or
// its connection for a stream) holds at most one turn at a time, and the
// clients waiting take turns round robin: a client whose turn ends goes
// behind every other client waiting then, however many requests it has
// queued. A small picture (at most kSmallPixels) may also take the kept
// turn, so it waits behind other small pictures only, never behind a burst
// of large ones. A wait is short (kTurnWaitMs): a request without a turn by
// then is answered 503 with Retry-After.
//
// A turn lends one of the server's encoders, whose buffers serve the next
// picture; a buffer larger than kKeptBufferBytes goes back to the system
// after its picture, and once the last turn after such a picture ends, so do
// the heap's free pages (malloc_trim): the scaled frames of a burst of large
// pictures do not stay with the program.
//
// Threading: any thread. A turn is ended by the thread that holds it.

#include "platform/clock/Clock.h"
#include "platform/media/JpegEncoder.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zk::web {

// Who asks for a picture, and how large it is.
struct PictureAsk {
    // The client's address, or a number of its own for a stream's connection
    // (StreamClient).
    uint64_t client = 0;
    // The picture's pixels (width x height).
    uint64_t pixels = 0;
};

class PictureWork {
public:
    // The most an encoder keeps between pictures: the scaled rows of a
    // 1920 x 1080 picture and more.
    static constexpr size_t kKeptBufferBytes = 16u << 20;
    // The largest picture that may take the turn kept for small ones.
    static constexpr uint64_t kSmallPixels = 640 * 480;
    // The longest a request waits for its turn (then it is answered 503).
    static constexpr uint32_t kTurnWaitMs = 3000;
    // The seconds a client answered 503 for want of a turn is told to wait.
    static constexpr uint32_t kRetryAfterSeconds = 2;
    // How often a waiting caller asks whether it is still wanted.
    static constexpr uint32_t kCheckMs = 100;

    // Half the cores, at least two and at most four.
    static size_t DefaultSlots();
    // Hands the heap's free pages back to the system (malloc_trim).
    static void TrimHeap();
    // The client number of a stream's connection: apart from every address.
    static uint64_t StreamClient(const void* connection);

    // `turns` for pictures of any size, and one more for small ones. `trim`
    // runs once no turn is held after a turn that gave a large buffer back
    // (outside the gate's lock).
    explicit PictureWork(size_t turns = DefaultSlots(), std::function<void()> trim = TrimHeap);
    ~PictureWork();
    PictureWork(const PictureWork&) = delete;
    PictureWork& operator=(const PictureWork&) = delete;

    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn();
        explicit operator bool() const { return m_work != nullptr; }
        // The encoder lent for the turn.
        zk::JpegEncoder& Encoder() const { return *m_encoder; }
        // Ends the turn (as the destructor does).
        void End();

    private:
        friend class PictureWork;
        PictureWork* m_work = nullptr;
        std::unique_ptr<zk::JpegEncoder> m_encoder;
        uint64_t m_client = 0;
        bool m_kept = false; // the turn kept for small pictures
    };

    // A turn for `ask`, at once when one is free to its client, else in the
    // client's round, waiting at most `timeoutMs` of `clock`'s time. `gone`
    // (looked at every kCheckMs) ends a wait whose answer is no longer
    // wanted. An empty turn when none was had.
    Turn Enter(zk::Clock& clock, const PictureAsk& ask, uint32_t timeoutMs,
        const std::function<bool()>& gone = {});

    size_t Slots() const { return m_slots; }
    // Turns held and callers waiting now.
    size_t Busy() const;
    size_t Waiting() const;

private:
    struct Waiter {
        uint64_t client = 0;
        bool small = false;
        bool granted = false;
        bool kept = false;
    };
    // The turns free now go to the clients waiting, in their round.
    void GrantLocked();
    // The first waiter of the client that a free turn fits; none.
    Waiter* FittingLocked(uint64_t client) const;
    void GiveLocked(Waiter& waiter);
    // A client whose turn ended goes behind the clients waiting now.
    void SendBackLocked(uint64_t client);
    void RemoveLocked(Waiter& waiter);
    void Leave(std::unique_ptr<zk::JpegEncoder> encoder, uint64_t client, bool kept);
    std::unique_ptr<zk::JpegEncoder> TakeEncoderLocked();

    const size_t m_slots;
    const std::function<void()> m_trim;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_turnFree;
    size_t m_busy = 0; // turns of any size held
    bool m_keptBusy = false;
    // The clients waiting, in their round; each one's callers in the order
    // they came.
    std::list<uint64_t> m_round;
    std::map<uint64_t, std::deque<Waiter*>> m_waiting;
    size_t m_waiters = 0;
    // Turns held by client (one at most).
    std::map<uint64_t, size_t> m_holding;
    std::vector<std::unique_ptr<zk::JpegEncoder>> m_encoders;
    bool m_trimDue = false;
};

} // namespace zk::web
