#pragma once
// The bound on pictures made for single requests: a JPEG scaled to the size
// a client asks for, a clip's thumbnail. Such a picture costs memory in
// proportion to its size (a 4096 x 4096 one holds 64 MB of scaled rows while
// it is made), so the server makes at most Slots() of them at once; further
// requests wait their turn in the order they came, each for a bounded time,
// and are answered when they get it.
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
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace zk::web {

class PictureWork {
public:
    // The most an encoder keeps between pictures: the scaled rows of a
    // 1920 x 1080 picture and more.
    static constexpr size_t kKeptBufferBytes = 16u << 20;
    // The longest a request waits for its turn (then it is answered 503).
    static constexpr uint32_t kTurnWaitMs = 60000;
    // How often a waiting caller asks whether it is still wanted.
    static constexpr uint32_t kCheckMs = 100;

    // Half the cores, at least two and at most four.
    static size_t DefaultSlots();
    // Hands the heap's free pages back to the system (malloc_trim).
    static void TrimHeap();

    // `trim` runs once no turn is held after a turn that gave a large buffer
    // back (outside the gate's lock).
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
    };

    // A turn, at once when a slot is free and nobody waits, else after the
    // callers that came before, waiting at most `timeoutMs` of `clock`'s
    // time. `gone` (looked at every kCheckMs) ends a wait whose answer is no
    // longer wanted. An empty turn when none was had.
    Turn Enter(zk::Clock& clock, uint32_t timeoutMs, const std::function<bool()>& gone = {});

    size_t Slots() const { return m_slots; }
    // Turns held and callers waiting now.
    size_t Busy() const;
    size_t Waiting() const;

private:
    void Leave(std::unique_ptr<zk::JpegEncoder> encoder);
    std::unique_ptr<zk::JpegEncoder> TakeEncoderLocked();

    const size_t m_slots;
    const std::function<void()> m_trim;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_turnFree;
    size_t m_busy = 0;
    // The waiting callers in the order they came; the first has the next turn.
    std::list<char> m_queue;
    std::vector<std::unique_ptr<zk::JpegEncoder>> m_encoders;
    bool m_trimDue = false;
};

} // namespace zk::web
